#include "recording.h"

#include "output.h"
#include "output_rate.h"
#include "synth.h"

#include <gtest/gtest.h>

#include <cstdio>

using Events = std::vector<std::string>;

class ControllerTest : public ::testing::Test {
protected:
    void SetUp() override { ResetAll(); }

    // Starts the controller and forgets its events, for tests of what follows start-up.
    void Started() {
        StartOutput();
        events.clear();
    }

    static Events Logs() {
        Events logs;
        for (const auto& e : events)
            if (e.rfind("log:", 0) == 0) logs.push_back(e);
        return logs;
    }
};

TEST_F(ControllerTest, StartupCallsAndLogLinesInOrder) {
    StartOutput();
    const Events expected = {
        "key:Do3\\r\\nC",
        "GetVersion",
        "SetConfig(1,10)",
        "Init(-1,44100,256)",
        "log:BASS_GetInfo...",
        "GetInfo",
        "log:BASS_SetConfig...",
        "SetConfig(0,40)", // minbuf 30 + 10
        "GetConfig(0)",
        "label:40 ms",
        "log:BASS_StreamCreate...",
        "StreamCreate(48000,2,0)",
        "log:device minbuf: 30 ms",
        "log:device latency: 12 ms",
        "log:ds version: 9 (effects enabled)",
        "log:40 ms buffer\\r",
        "log:BASS_ChannelPlay...",
        "ChannelPlay(4097,0)",
        "log:Application started.\\r",
        "log:----------",
        "GetDeviceInfo(-1)",
        "log:output: pulseaudio, Built-in Audio, 48000 Hz",
    };
    EXPECT_EQ(events, expected);
    EXPECT_EQ(StreamHandle, 4097u);
    EXPECT_EQ(BufferLength, 40);
    EXPECT_EQ(fake.lastProc, &RenderStream);
    EXPECT_EQ(OutputRate(), 48000u);
    EXPECT_EQ(SineTable[512], 7000); // the table is built before the stream exists
    StopOutput();
    EXPECT_EQ(events.back(), "Free");
}

TEST_F(ControllerTest, WrongLibraryVersionLogsOneLineAndOpensNothing) {
    fake.version = 0x02030000;
    StartOutput();
    const Events expected = {"key:Do3\\r\\nC", "GetVersion",
                             "log:An incorrect version of BASS.DLL was loaded"};
    EXPECT_EQ(events, expected); // no label caption: it keeps reading "xx ms"

    // The controls stay live: "+" asks for 0 + 1 ms and shows what the library reads back.
    events.clear();
    RebuildStream(1);
    EXPECT_EQ(events[1], "SetConfig(0,1)");
    EXPECT_NE(std::find(events.begin(), events.end(), "label:101 ms"), events.end());
    ResetAll();
    fake.version = 0x02030000;
    StartOutput();
    RebuildStream(0);
    EXPECT_NE(std::find(events.begin(), events.end(), "SetConfig(0,-1)"), events.end());
}

TEST_F(ControllerTest, DeviceThatCannotOpenEndsTheProcessWithCode1) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    fake.initSucceeds = false;
    fake.initError = 3;
    // The child writes the line to stderr; the stand-in's BASS_Free reports the log's last
    // line, so the same regex shows the order: log, stderr, release.
    EXPECT_EXIT(
        {
            StartOutput();
            std::fprintf(stderr, "returned\n");
        },
        ::testing::ExitedWithCode(1),
        "^Error\\(3\\): Can't initialize device\n\\[stand-in\\] Free after log:Error\\(3\\): "
        "Can't initialize device\n$");
}

TEST_F(ControllerTest, FatalPathAddsTheDriversReasonAndOpensTheChosenDevice) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    fake.initSucceeds = false;
    fake.initReason = "Audio target 'bogus' not available";
    OutputDevice = 2;
    EXPECT_EXIT(StartOutput(), ::testing::ExitedWithCode(1),
                "^Error\\(1\\): Can't initialize device\nklavetta: the audio driver says: Audio "
                "target 'bogus' not available\n\\[stand-in\\]");
    ResetAll();
    OutputDevice = 2;
    StartOutput();
    EXPECT_EQ(events[3], "Init(2,44100,256)");
}

TEST_F(ControllerTest, HealthLinesSpeakOfWhatChangedSinceTheLastReport) {
    fake.state.underruns = 5; // before start-up: not reported
    Started();
    ReportOutputHealth();
    EXPECT_TRUE(Logs().empty());
    fake.state.underruns = 17;
    ReportOutputHealth();
    ReportOutputHealth();
    fake.state.lost = 1;
    std::snprintf(fake.state.reason, sizeof fake.state.reason, "Connection terminated");
    ReportOutputHealth();
    ReportOutputHealth();
    fake.state.lost = 0;
    ReportOutputHealth();
    const Events expected = {"log:underrun: 12 in the last second",
                             "log:output lost: Connection terminated", "log:output back"};
    EXPECT_EQ(Logs(), expected);
}

struct DeviceCase {
    const char* name;
    DWORD dsver;
    DWORD freq;
    Events logs;
    std::string create;
};

class DeviceReport : public ControllerTest, public ::testing::WithParamInterface<DeviceCase> {};

TEST_P(DeviceReport, LogsWhatTheDeviceOffers) {
    const auto& c = GetParam();
    fake.info.dsver = c.dsver;
    fake.info.freq = c.freq;
    StartOutput();
    Events logs = Logs();
    ASSERT_FALSE(logs.empty());
    // The output line names the rate in use, after any 0 became 44100.
    EXPECT_EQ(logs.back(), "log:output: pulseaudio, Built-in Audio, " +
                               std::to_string(c.freq ? c.freq : 44100u) + " Hz");
    logs.pop_back();
    EXPECT_EQ(logs, c.logs);
    EXPECT_NE(std::find(events.begin(), events.end(), c.create), events.end()) << c.create;
    EXPECT_EQ(DeviceInfo.freq, c.freq ? c.freq : 44100u);
    EXPECT_EQ(OutputRate(), c.freq ? c.freq : 44100u);
}

const Events kCommonHead = {"log:BASS_GetInfo...", "log:BASS_SetConfig...",
                            "log:BASS_StreamCreate...", "log:device minbuf: 30 ms",
                            "log:device latency: 12 ms"};
Events With(std::initializer_list<std::string> tail) {
    Events e = kCommonHead;
    e.insert(e.end(), tail);
    e.insert(e.end(), {"log:BASS_ChannelPlay...", "log:Application started.\\r", "log:----------"});
    return e;
}

INSTANTIATE_TEST_SUITE_P(
    Devices, DeviceReport,
    ::testing::Values(
        DeviceCase{"dsver7", 7, 48000, With({"log:ds version: 7 (effects disabled)"}),
                   "StreamCreate(48000,2,0)"},
        DeviceCase{"dsver8", 8, 48000,
                   With({"log:ds version: 8 (effects enabled)", "log:40 ms buffer\\r"}),
                   "StreamCreate(48000,2,0)"},
        DeviceCase{"rate0", 9, 0,
                   With({"log:ds version: 9 (effects enabled)", "log:40 ms buffer\\r"}),
                   "StreamCreate(44100,2,0)"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ControllerTest, EchoClickedTwiceAttachesThenDetaches) {
    Started();
    ToggleEffect(3);
    EXPECT_EQ(events, Events{"SetFX(4097,3,0)"});
    EXPECT_EQ(EffectHandles[3], 0x2001u);
    ToggleEffect(3);
    EXPECT_EQ(events.back(), "RemoveFX(4097,8193)");
    EXPECT_EQ(EffectHandles[3], 0u);
}

TEST_F(ControllerTest, FailedAttachLeavesTheSlotOffAndTheNextClickTriesAgain) {
    Started();
    fake.fxSucceeds = false;
    ToggleEffect(5);
    EXPECT_EQ(EffectHandles[5], 0u);
    ToggleEffect(5);
    EXPECT_EQ(events, (Events{"SetFX(4097,5,0)", "SetFX(4097,5,0)"}));
    EXPECT_EQ(EffectHandles[5], 0u);
}

TEST_F(ControllerTest, RebuildCarriesEffectsOverInCodeOrder) {
    Started();
    ToggleEffect(4); // Flanger first, then Chorus
    ToggleEffect(0);
    events.clear();
    RebuildStream(1);
    const Events expected = {"StreamFree(4097)",        "SetConfig(0,41)", "GetConfig(0)",
                             "StreamCreate(48000,2,0)", "GetInfo",         "label:41 ms",
                             "SetFX(4098,0,0)",         "SetFX(4098,4,0)", "ChannelPlay(4098,0)"};
    EXPECT_EQ(events, expected);
    EXPECT_EQ(EffectHandles[0], 0x2003u);
    EXPECT_EQ(EffectHandles[4], 0x2004u);
    // A failed re-attach switches that effect off.
    fake.fxSucceeds = false;
    RebuildStream(1);
    EXPECT_EQ(EffectHandles[0], 0u);
    EXPECT_EQ(EffectHandles[4], 0u);
}

TEST_F(ControllerTest, PlusPlusMinusLeavesOneMillisecondMore) {
    Started();
    RebuildStream(1);
    RebuildStream(1);
    RebuildStream(0);
    EXPECT_EQ(BufferLength, 41);
    EXPECT_EQ(Logs(), Events{}); // a rebuild writes no log line
}

struct LimitCase {
    DWORD bufferMs;
    std::uint8_t direction;
    const char* label;
};

class BufferLimits : public ControllerTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(BufferLimits, LabelShowsWhatTheLibraryReadsBack) {
    Started();
    BufferLength = std::int32_t(GetParam().bufferMs);
    fake.bufferMs = GetParam().bufferMs;
    RebuildStream(GetParam().direction);
    EXPECT_NE(std::find(events.begin(), events.end(), GetParam().label), events.end());
    EXPECT_EQ(events.back(), "ChannelPlay(4098,0)"); // re-created all the same
}

INSTANTIATE_TEST_SUITE_P(Limits, BufferLimits,
                         ::testing::Values(LimitCase{5000, 1, "label:5000 ms"},
                                           LimitCase{11, 0, "label:11 ms"},
                                           LimitCase{300, 7, "label:300 ms"}));

TEST_F(ControllerTest, HeldNoteSurvivesARebuild) {
    Started();
    StartVoice(9);
    VoiceFrame[9].store(12345);
    ReleaseVoice(4);
    VoiceLevel[4].store(1700);
    RebuildStream(1);
    EXPECT_EQ(VoiceLevel[9].load(), kFullLevel);
    EXPECT_EQ(VoiceFrame[9].load(), 12345);
    EXPECT_EQ(VoiceLevel[4].load(), 1700);
}
