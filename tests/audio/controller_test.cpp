#include "recording.h"

#include "output.h"
#include "output_rate.h"
#include "synth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

using Events = std::vector<std::string>;

class ControllerTest : public ::testing::Test {
protected:
    // A handle, buffer length or event left in the globals by one test would otherwise show up in
    // the next.
    void SetUp() override { ResetAll(); }

    // Starts the controller and forgets its events, for tests of what follows start-up.
    void Started() {
        StartOutput();
        // Only the event list is emptied: the stream keeps handle 4097 and the length stays 40 ms,
        // so a rebuild afterwards creates 4098 and asks for 41 or 39.
        events.clear();
    }

    // Keeps the order and the "log:" prefix, so expected lists have to carry the prefix too.
    static Events Logs() {
        Events logs;
        for (const auto& e : events)
            if (e.rfind("log:", 0) == 0) logs.push_back(e);
        return logs;
    }
};

// A start on the stand-in library as it is made.
const Events kStartUpEvents = {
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
    "ChannelPlay(4097,0)",
    "GetInfo", // the latency is in: the lines follow at once
    "log:device latency: 12 ms",
    "log:ds version: 9 (effects enabled)",
    "log:40 ms buffer\\r",
    "log:BASS_ChannelPlay...",
    "log:Application started.\\r",
    "log:----------",
    "GetDeviceInfo(-1)",
    "log:output: pulseaudio, Built-in Audio, 48000 Hz",
};

TEST_F(ControllerTest, StartupCallsAndLogLinesInOrder) {
    StartOutput();
    EXPECT_EQ(events, kStartUpEvents);
    EXPECT_EQ(StreamHandle, 4097u);
    EXPECT_EQ(BufferLength, 40);
    EXPECT_EQ(fake.lastProc, &RenderStream);
    EXPECT_EQ(OutputRate(), 48000u);
    EXPECT_EQ(SineTable[512], 7000); // the table is built before the stream exists
    StopOutput();
    EXPECT_EQ(events.back(), "Free");
}

// The window shows while the library measures the latency: the lines that need the figure
// (and those after it) wait for it, in their order, and the stream plays meanwhile.
TEST_F(ControllerTest, StartUpLinesWaitForTheLatencyWithoutHoldingThePlayBack) {
    fake.info.flags = BASS_INFO_LATENCY_PENDING;
    fake.info.latency = 0;
    StartOutput();
    EXPECT_EQ(Logs().back(), "log:device minbuf: 30 ms");
    EXPECT_NE(std::find(events.begin(), events.end(), "ChannelPlay(4097,0)"), events.end());
    // False means the start-up lines are still owed, so the caller has to ask again later.
    EXPECT_FALSE(FinishStartUp());
    ReportOutputHealth(); // nothing of its own before the start-up lines
    EXPECT_EQ(Logs().back(), "log:device minbuf: 30 ms");

    fake.info.flags = 0;
    fake.info.latency = 21;
    events.clear();
    EXPECT_TRUE(FinishStartUp());
    const Events expected = {
        "log:device latency: 21 ms",
        "log:ds version: 9 (effects enabled)",
        "log:40 ms buffer\\r",
        "log:BASS_ChannelPlay...",
        "log:Application started.\\r",
        "log:----------",
        "log:output: pulseaudio, Built-in Audio, 48000 Hz",
    };
    EXPECT_EQ(Logs(), expected);
    EXPECT_TRUE(FinishStartUp()); // once only
    EXPECT_EQ(Logs(), expected);
}

// Refused real time is said once, after the output line, with what it means.
TEST_F(ControllerTest, RefusedRealTimeIsSaidWithWhatItMeans) {
    const struct {
        DWORD flags;
        bool said;
    } cases[] = {{0, false}, {BASS_INFO_NOT_REALTIME, true}};
    for (const auto& c : cases) {
        // SetUp runs once per test, not per loop pass, so the second case needs its own reset.
        ResetAll();
        fake.info.flags = c.flags;
        StartOutput();
        ReportOutputHealth();
        const Events logs = Logs();
        const std::string line = "log:real time refused: the audio threads run at normal "
                                 "priority, and a longer buffer may be needed";
        const auto at = std::find(logs.begin(), logs.end(), line);
        EXPECT_EQ(at != logs.end(), c.said) << c.flags;
        if (c.said) {
            // Ends the test if nothing precedes the line, as at[-1] would then read before the
            // vector.
            ASSERT_NE(at, logs.begin());
            EXPECT_EQ(at[-1].rfind("log:output: ", 0), 0u) << at[-1];
            EXPECT_EQ(std::count(logs.begin(), logs.end(), line), 1);
        }
    }
}

TEST_F(ControllerTest, WrongLibraryVersionLogsOneLineAndOpensNothing) {
    fake.version = 0x02030000;
    StartOutput();
    const Events expected = {"key:Do3\\r\\nC", "GetVersion",
                             "log:An incorrect version of BASS.DLL was loaded"};
    EXPECT_EQ(events, expected); // no label caption: it keeps reading "xx ms"

    // The controls stay live: "+" asks for 0 + 1 ms and shows what the library reads back;
    // what the library cannot do without a device is said.
    events.clear();
    RebuildStream(1);
    // Index 2, because the failed StreamFree and its error line come first. The 101 read back fits
    // an update period still at its default of 100, since start-up stopped before SetConfig(1,10).
    EXPECT_EQ(events[2], "SetConfig(0,1)");
    EXPECT_NE(std::find(events.begin(), events.end(), "label:101 ms"), events.end());
    // Code 4 is the not-initialised error; once the library is open, calls on stream handle 0 give
    // 5 instead.
    const Events refused = {"log:Error(4): Can't free stream", "log:Error(4): Can't create stream",
                            "log:Error(4): Can't get device info",
                            "log:Error(4): Can't play stream"};
    EXPECT_EQ(Logs(), refused);
    // Nothing is asked of an output that never opened.
    events.clear();
    ReportOutputHealth();
    EXPECT_EQ(events, Events{});
    // Puts the length back to 0, so the minus below asks for 0 - 1 = -1 and does not start from
    // what the plus left.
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
        "^klavetta: Error\\(3\\): Can't initialize device\n\\[stand-in\\] Free after "
        "log:Error\\(3\\): "
        "Can't initialize device\n$");
}

TEST_F(ControllerTest, FatalPathAddsTheDriversReasonAndOpensTheChosenDevice) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    fake.initSucceeds = false;
    fake.initReason = "Audio target 'bogus' not available";
    OutputDevice = 2;
    EXPECT_EXIT(StartOutput(), ::testing::ExitedWithCode(1),
                "^klavetta: Error\\(1\\): Can't initialize device\nklavetta: the audio driver "
                "says: Audio "
                "target 'bogus' not available\n\\[stand-in\\]");
    ResetAll();
    OutputDevice = 2;
    StartOutput();
    EXPECT_EQ(events[3], "Init(2,44100,256)");
}

TEST_F(ControllerTest, HealthLinesSpeakOfWhatChangedSinceTheLastReport) {
    // The underrun count is cumulative and start-up takes the value it finds as the baseline: 5
    // gives no line, and the later 17 is reported as 17 - 5 = 12.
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
    std::snprintf(fake.state.output, sizeof fake.state.output, "Built-in Audio");
    ReportOutputHealth();
    const Events expected = {"log:underrun: 12 in the last second",
                             "log:output lost: Connection terminated",
                             "log:output back: pulseaudio, Built-in Audio, 48000 Hz"};
    EXPECT_EQ(Logs(), expected);
}

// A server that takes the stream and plays none of it is said once, and so is its recovery;
// a loss says itself instead.
TEST_F(ControllerTest, AStalledOutputIsSaidOnceAndSoIsItsReturn) {
    Started();
    std::snprintf(fake.state.output, sizeof fake.state.output, "Built-in Audio");
    ReportOutputHealth();
    fake.state.stalled = 1;
    ReportOutputHealth();
    ReportOutputHealth();
    // Recovery gets its own line and re-arms the warning, so the second stall below is logged
    // again.
    fake.state.stalled = 0;
    ReportOutputHealth();
    fake.state.stalled = 1;
    ReportOutputHealth();
    // The stall ends in the same report that brings the loss: the log gets the loss and no "plays
    // again".
    fake.state.stalled = 0;
    fake.state.lost = 1;
    std::snprintf(fake.state.reason, sizeof fake.state.reason, "Connection terminated");
    ReportOutputHealth();
    const Events expected = {"log:output stalled: the server takes the stream but plays none of it",
                             "log:output plays again",
                             "log:output stalled: the server takes the stream but plays none of it",
                             "log:output lost: Connection terminated"};
    EXPECT_EQ(Logs(), expected);
}

// One way the output can change under a running stream. The name becomes part of the generated
// test's name, so it has to be unique and made of letters, digits or underscores.
struct MoveCase {
    const char* name;
    int lostFirst;                   // the server went away before the output changed
    std::vector<std::string> listed; // what the driver lists after the change
    Events logs;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the struct's
// raw bytes.
void PrintTo(const MoveCase& c, std::ostream* os) {
    *os << c.name;
}

class OutputMoved : public ControllerTest, public ::testing::WithParamInterface<MoveCase> {};

// The log names the output that plays whenever it changes under the program, once.
TEST_P(OutputMoved, TheLogNamesTheOutputThatPlaysNow) {
    const MoveCase& c = GetParam();
    Started();
    std::snprintf(fake.state.output, sizeof fake.state.output, "Built-in Audio");
    ReportOutputHealth();
    if (c.lostFirst) {
        fake.state.lost = 1;
        std::snprintf(fake.state.reason, sizeof fake.state.reason, "Connection terminated");
        ReportOutputHealth();
        // No report runs between this and the new name, so return and move arrive together: one
        // "output back" line with the new output, and no "output gone" although the old one is not
        // listed.
        fake.state.lost = 0;
    }
    // The list decides whether the old output is called gone: it is when others are listed without
    // it, but not when it is still there or when the list is empty.
    fake.listed = c.listed;
    std::snprintf(fake.state.output, sizeof fake.state.output, "USB Headset");
    ReportOutputHealth();
    ReportOutputHealth();
    EXPECT_EQ(Logs(), c.logs);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, OutputMoved,
    ::testing::Values(
        MoveCase{"DefaultChanged",
                 0,
                 {"Built-in Audio", "USB Headset"},
                 {"log:output: pulseaudio, USB Headset, 48000 Hz"}},
        MoveCase{
            "OutputUnplugged",
            0,
            {"USB Headset"},
            {"log:output gone: Built-in Audio", "log:output: pulseaudio, USB Headset, 48000 Hz"}},
        MoveCase{"DriverListsNothing", 0, {}, {"log:output: pulseaudio, USB Headset, 48000 Hz"}},
        MoveCase{"BackElsewhere",
                 1,
                 {"USB Headset"},
                 {"log:output lost: Connection terminated",
                  "log:output back: pulseaudio, USB Headset, 48000 Hz"}}),
    [](const auto& info) { return std::string(info.param.name); });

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
    // The output line is checked above by itself, so the expected lists of the cases end at the
    // dashes.
    logs.pop_back();
    EXPECT_EQ(logs, c.logs);
    EXPECT_NE(std::find(events.begin(), events.end(), c.create), events.end()) << c.create;
    // The controller corrects its own copy of the device info too, so code reading freq later sees
    // 44100 rather than 0.
    EXPECT_EQ(DeviceInfo.freq, c.freq ? c.freq : 44100u);
    EXPECT_EQ(OutputRate(), c.freq ? c.freq : 44100u);
}

const Events kCommonHead = {"log:BASS_GetInfo...", "log:BASS_SetConfig...",
                            "log:BASS_StreamCreate...", "log:device minbuf: 30 ms",
                            "log:device latency: 12 ms"};
// Puts a case's own lines between the shared opening and closing ones. Version 7 supplies a single
// line, as the buffer line comes with enabled effects, here versions 8 and 9.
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
    // Effect handles count up from 0x2000; the first, 0x2001, is the 8193 in the RemoveFX event
    // below. A non-zero slot makes the next click a detach.
    EXPECT_EQ(EffectHandles[3], 0x2001u);
    ToggleEffect(3);
    EXPECT_EQ(events.back(), "RemoveFX(4097,8193)");
    EXPECT_EQ(EffectHandles[3], 0u);
}

TEST_F(ControllerTest, FailedAttachLeavesTheSlotOffAndTheNextClickTriesAgain) {
    Started();
    fake.fxSucceeds = false;
    ToggleEffect(5);
    // A slot left at 0 sends the next click down the attach path again, instead of removing an
    // effect that was not attached.
    EXPECT_EQ(EffectHandles[5], 0u);
    ToggleEffect(5);
    // The extra parentheses keep the preprocessor from splitting the braced list at its commas
    // into several macro arguments.
    EXPECT_EQ(events, (Events{"SetFX(4097,5,0)", "log:Error(8): Can't set effect 5",
                              "SetFX(4097,5,0)", "log:Error(8): Can't set effect 5"}));
    EXPECT_EQ(EffectHandles[5], 0u);
}

TEST_F(ControllerTest, RebuildCarriesEffectsOverInCodeOrder) {
    Started();
    ToggleEffect(4); // Flanger first, then Chorus
    ToggleEffect(0);
    events.clear();
    RebuildStream(1);
    // The old stream is freed before the length changes and the new one is created, and the
    // effects go onto 4098 before it plays, so it does not start without them.
    const Events expected = {"StreamFree(4097)",        "SetConfig(0,41)", "GetConfig(0)",
                             "StreamCreate(48000,2,0)", "GetInfo",         "label:41 ms",
                             "SetFX(4098,0,0)",         "SetFX(4098,4,0)", "ChannelPlay(4098,0)"};
    EXPECT_EQ(events, expected);
    // Attaching 4 and then 0 used up 0x2001 and 0x2002. The rebuild takes the slots from 0
    // upwards, so slot 0 gets 0x2003 and slot 4 gets 0x2004.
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

// Direction 1 lengthens the buffer by a millisecond and 0 shortens it; the 7 in the table is
// neither and leaves the length as it is.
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

// 5000 + 1 is read back as 5000, and 11 - 1 = 10 as 11, one above the update period of 10 that
// start-up sets.
INSTANTIATE_TEST_SUITE_P(Limits, BufferLimits,
                         ::testing::Values(LimitCase{5000, 1, "label:5000 ms"},
                                           LimitCase{11, 0, "label:11 ms"},
                                           LimitCase{300, 7, "label:300 ms"}));

TEST_F(ControllerTest, HeldNoteSurvivesARebuild) {
    Started();
    // One voice is held and one is fading, at a position and a level picked by hand, so a rebuild
    // that restarted or silenced voices would show.
    StartVoice(9);
    VoiceFrame[9].store(12345);
    ReleaseVoice(4);
    VoiceLevel[4].store(1700);
    RebuildStream(1);
    EXPECT_EQ(VoiceLevel[9].load(), kFullLevel);
    EXPECT_EQ(VoiceFrame[9].load(), 12345);
    EXPECT_EQ(VoiceLevel[4].load(), 1700);
}

// Every library call that fails is said at once, in the fatal path's form, with the
// library's own code, and the controller goes on.
enum class Phase { StartUp, Rebuild, EffectOn, EffectOff, Close };

struct FailureCase {
    const char* name;
    Phase phase;
    const char* call; // the start of the failing call's event
    int code;
    const char* line;
    int follows = 0;             // failures that follow from it (a play on no stream)
    const char* after = nullptr; // the event the line follows, when not the call itself
};

class CallFailure : public ControllerTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(CallFailure, IsLoggedRightAfterTheCall) {
    const FailureCase& c = GetParam();
    // Start-up, and the first click of a detach case, run before the fault is armed, so the
    // failure falls in the phase under test.
    if (c.phase != Phase::StartUp) Started();
    if (c.phase == Phase::EffectOff) ToggleEffect(3);
    fake.failPrefix = c.call;
    fake.failCode = c.code;
    switch (c.phase) {
    case Phase::StartUp:
        StartOutput();
        break;
    case Phase::Rebuild:
        RebuildStream(1);
        break;
    case Phase::EffectOn:
    case Phase::EffectOff:
        ToggleEffect(3);
        break;
    case Phase::Close:
        StopOutput();
        break;
    }
    const std::string line = std::string("log:") + c.line;
    int failed = 0;
    const std::string after = c.after ? c.after : c.call;
    // A call may occur more than once in a phase, and its failure has to be logged directly after
    // each occurrence.
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i].rfind(after, 0) != 0) continue;
        ++failed;
        ASSERT_LT(i + 1, events.size()) << events[i];
        EXPECT_EQ(events[i + 1], line) << "after " << events[i];
    }
    // Without a match the loop would check nothing, so a misspelt prefix has to fail here. The
    // count below adds follow-on failures: for "create", 1 + 1 = 2 error lines, the second from
    // playing handle 0.
    EXPECT_GT(failed, 0) << "no call " << c.call;
    // No other failure is said.
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const std::string& e) { return e.rfind("log:Error(", 0) == 0; }),
              failed + c.follows);
}

// Matching is by prefix: "Free" hits the device release but not StreamFree, and the option number
// tells the two SetConfig calls apart.
INSTANTIATE_TEST_SUITE_P(
    Calls, CallFailure,
    ::testing::Values(
        FailureCase{"updatePeriod", Phase::StartUp, "SetConfig(1,", 6,
                    "Error(6): Can't set the update period"},
        FailureCase{"info", Phase::StartUp, "GetInfo", 11, "Error(11): Can't get device info"},
        FailureCase{"bufferLength", Phase::StartUp, "SetConfig(0,", 6,
                    "Error(6): Can't set the buffer length"},
        FailureCase{"readBack", Phase::StartUp, "GetConfig(0)", 6,
                    "Error(6): Can't read the buffer length"},
        FailureCase{"create", Phase::StartUp, "StreamCreate", 9, "Error(9): Can't create stream",
                    1},
        // Said once the line that announces the play is out.
        FailureCase{"play", Phase::StartUp, "ChannelPlay", 5, "Error(5): Can't play stream", 0,
                    "log:BASS_ChannelPlay..."},
        FailureCase{"outputName", Phase::StartUp, "GetDeviceInfo", 4,
                    "Error(4): Can't get output device info"},
        FailureCase{"free", Phase::Rebuild, "StreamFree", 5, "Error(5): Can't free stream"},
        FailureCase{"rebuildLength", Phase::Rebuild, "SetConfig(0,", 6,
                    "Error(6): Can't set the buffer length"},
        FailureCase{"rebuildInfo", Phase::Rebuild, "GetInfo", 11,
                    "Error(11): Can't get device info"},
        FailureCase{"rebuildPlay", Phase::Rebuild, "ChannelPlay", 9, "Error(9): Can't play stream"},
        FailureCase{"attach", Phase::EffectOn, "SetFX", 9, "Error(9): Can't set effect 3"},
        FailureCase{"detach", Phase::EffectOff, "RemoveFX", 5, "Error(5): Can't remove effect 3"},
        FailureCase{"release", Phase::Close, "Free", 11, "Error(11): Can't free device"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControllerTest, AFailedRebuildSaysWhatItLeftOff) {
    Started();
    ToggleEffect(0);
    ToggleEffect(3);
    fake.failPrefix = "StreamCreate";
    // Printed as 9. The 5s below come from the calls that are then given stream handle 0.
    fake.failCode = BASS_ERROR_MEMORY;
    RebuildStream(1);
    const Events expected = {"log:Error(9): Can't create stream",
                             "log:Error(5): Can't set effect 0", "log:Error(5): Can't set effect 3",
                             "log:Error(5): Can't play stream"};
    EXPECT_EQ(Logs(), expected);
    EXPECT_EQ(StreamHandle, 0u);
    EXPECT_EQ(EffectHandles[0], 0u);
    EXPECT_EQ(EffectHandles[3], 0u);
    EXPECT_EQ(BufferLength, 41); // the length was set and read back all the same
}

// The command line's measurements start the output as the window does, at the length they
// were asked for, step through lengths with the window's rebuild, and read its errors.
TEST_F(ControllerTest, TheCommandLineStartsAndRebuildsAsTheWindowDoes) {
    StartBufferMs = 25;
    ASSERT_TRUE(TryStartOutput());
    Events expected = kStartUpEvents;
    for (std::string& e : expected) {
        if (e == "SetConfig(0,40)") e = "SetConfig(0,25)";
        if (e == "label:40 ms") e = "label:25 ms";
        if (e == "log:40 ms buffer\\r") e = "log:25 ms buffer\\r";
    }
    EXPECT_EQ(events, expected);
    EXPECT_EQ(TakeOutputErrors(), "");

    // The window's "-" from 31 ms, and a rebuild at 30 ms: the same calls.
    events.clear();
    BufferLength = 31;
    RebuildStream(0);
    const Events minus = events;
    events.clear();
    RebuildStreamAt(30);
    EXPECT_EQ(BufferLength, 30);
    const Events expected30 = {"StreamFree(4098)", "SetConfig(0,30)",         "GetConfig(0)",
                               "StreamCreate(48000,2,0)", "GetInfo", "label:30 ms",
                               "ChannelPlay(4099,0)"};
    EXPECT_EQ(events, expected30);
    EXPECT_EQ(minus.size(), expected30.size());
    EXPECT_EQ(minus[1], "SetConfig(0,30)");

    fake.failPrefix = "StreamCreate";
    fake.failCode = BASS_ERROR_MEMORY;
    RebuildStreamAt(9);
    EXPECT_EQ(TakeOutputErrors(), "Error(9): Can't create stream\nError(5): Can't play stream");
    EXPECT_EQ(TakeOutputErrors(), "") << "each error is taken once";
}

TEST_F(ControllerTest, TheCommandLinesStartEndsNothingWhenTheDeviceDoesNotOpen) {
    fake.initSucceeds = false;
    fake.initError = 3;
    EXPECT_FALSE(TryStartOutput());
    EXPECT_EQ(BASS_ErrorGetCode(), 3) << "the code is still the opening's";
    EXPECT_EQ(Logs(), Events{}) << "the caller says why, not the log";
}

TEST_F(ControllerTest, AnUnreadableOutputStateIsSaidOnceUntilItReadsAgain) {
    Started();
    fake.failCode = BASS_ERROR_REENTRANT;
    fake.stateFails = true;
    ReportOutputHealth();
    ReportOutputHealth();
    fake.stateFails = false;
    // The underrun baseline outlasts the unreadable spell, so 3 - 0 = 3 is reported. This
    // successful read also lets the next failure be said again.
    fake.state.underruns = 3;
    ReportOutputHealth();
    fake.stateFails = true;
    ReportOutputHealth();
    const Events expected = {"log:Error(11): Can't get output state",
                             "log:underrun: 3 in the last second",
                             "log:Error(11): Can't get output state"};
    EXPECT_EQ(Logs(), expected);
}

// One process runs every test: whatever a test leaves of the controller's state, the reset
// between tests puts it back as at program start, so that no test depends on the order.
TEST_F(ControllerTest, TheResetLeavesNothingOfTheLastTestBehind) {
    const struct {
        const char* name;
        void (*leave)();
    } leftovers[] = {
        {"an effect on and a longer buffer, never stopped",
         [] {
             StartOutput();
             ToggleEffect(3);
             RebuildStream(1);
         }},
        {"the start-up lines still waiting for the latency",
         [] {
             fake.info.flags = BASS_INFO_LATENCY_PENDING;
             StartOutput();
         }},
        {"an output short, stalled, lost and then unreadable",
         [] {
             StartOutput();
             fake.state.underruns = 9;
             fake.state.stalled = 1;
             ReportOutputHealth();
             fake.state.lost = 1;
             ReportOutputHealth();
             fake.stateFails = true;
             ReportOutputHealth();
         }},
        {"a chosen device and the signal hook, stopped cleanly",
         [] {
             OutputDevice = 2;
             EndingOnSignal = [] { return false; };
             StartOutput();
             StopOutput();
         }},
    };
    for (const auto& c : leftovers) {
        SCOPED_TRACE(c.name);
        ResetAll();
        // Names of the last test's output that a fresh start has no word of.
        fake.driverName = "pipewire";
        fake.deviceName = "Old Speakers";
        c.leave();
        ResetAll();

        EXPECT_EQ(StreamHandle, 0u);
        EXPECT_EQ(BufferLength, 0);
        const BASS_INFO unfilled{};
        EXPECT_EQ(std::memcmp(&DeviceInfo, &unfilled, sizeof unfilled), 0);
        EXPECT_EQ(std::u16string(EffectsFlag), u"disabled");
        EXPECT_EQ(OutputDevice, -1);
        EXPECT_EQ(EndingOnSignal, nullptr);
        for (HFX fx : EffectHandles) EXPECT_EQ(fx, 0u);

        // No start-up lines wait, and an output the controller has not opened is not its
        // business, however much the library has to tell.
        EXPECT_TRUE(FinishStartUp());
        fake.initialised = true;
        fake.state.underruns = 7777;
        fake.state.lost = 1;
        ReportOutputHealth();
        EXPECT_EQ(events, Events{});
        fake = FakeLibrary{};
        events.clear();

        // A start whose output cannot be named, then the server names one: the line speaks
        // of nothing the last test's output was.
        fake.failPrefix = "GetDeviceInfo";
        StartOutput();
        Events unnamed(kStartUpEvents.begin(), kStartUpEvents.end() - 1);
        unnamed.push_back("log:Error(7): Can't get output device info");
        EXPECT_EQ(events, unnamed);
        fake.failPrefix.clear();
        std::snprintf(fake.state.output, sizeof fake.state.output, "Speakers");
        events.clear();
        ReportOutputHealth();
        const Events logs = Logs();
        EXPECT_EQ(logs.size(), 1u);
        const std::string line = logs.empty() ? "" : logs.back();
        EXPECT_EQ(line.rfind("log:output: ", 0), 0u) << line;
        EXPECT_NE(line.find("Speakers"), std::string::npos) << line;
        EXPECT_EQ(line.find("pipewire"), std::string::npos) << line;
    }
}
