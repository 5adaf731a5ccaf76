// Faults found by trying the library as the program uses it, each with what shows it mended.
#include "bass_test_support.h"

#include "bass_testing.h"
#include "latency.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

using namespace basstest;

TEST(BassFaults, ExitWhileInitialisedStopsTheLibraryCleanly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Qt's X11 support calls exit(1) when the X server goes; the process must end with that
    // code, not abort on a thread still running when the statics go.
    EXPECT_EXIT(
        {
            UseDummyDriver();
            Source source(Constant(100, 100));
            if (!BASS_Init(-1, 44100, 0, nullptr, nullptr)) std::_Exit(90);
            const HSTREAM s = BASS_StreamCreate(44100, 2, 0, &Source::Proc, &source);
            BASS_ChannelPlay(s, BASS_FALSE);
            source.waitForMoreCalls(2);
            std::exit(7);
        },
        ::testing::ExitedWithCode(7), "");
}

TEST(BassFaults, AStreamCallbackThatCallsBackIsRefusedNotDeadlocked) {
    UseDummyDriver();
    struct Reentrant {
        std::atomic<HFX> fx{1};
        std::atomic<int> code{-1};
        std::atomic<int> calls{0};
        static DWORD Proc(HSTREAM handle, void* buffer, DWORD length, void* user) {
            auto& self = *static_cast<Reentrant*>(user);
            std::memset(buffer, 0, length);
            if (self.calls.fetch_add(1) == 1) {
                self.fx = BASS_ChannelSetFX(handle, BASS_FX_ECHO, 0);
                self.code = BASS_ErrorGetCode();
            }
            return length;
        }
    } source;
    ASSERT_TRUE(BASS_Init(-1, 44100, 0, nullptr, nullptr));
    FreeLibraryAtScopeEnd freeLibrary;
    BASS_SetConfig(BASS_CONFIG_UPDATEPERIOD, 5);
    const HSTREAM s = BASS_StreamCreate(44100, 2, 0, &Reentrant::Proc, &source);
    ASSERT_TRUE(BASS_ChannelPlay(s, BASS_FALSE));
    for (int k = 0; k < 400 && source.calls < 4; ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(source.calls.load(), 4) << "the update thread stopped";
    EXPECT_EQ(source.fx.load(), 0u);
    EXPECT_EQ(source.code.load(), BASS_ERROR_REENTRANT);
    // The control thread still gets through.
    EXPECT_NE(BASS_ChannelSetFX(s, BASS_FX_ECHO, 0), 0u);
}

TEST(BassFaults, ASlowCallbackLeavesRoomForControlCalls) {
    UseDummyDriver();
    // Each call takes three update periods.
    Source source([](std::uint64_t, int) { return std::int16_t{0}; });
    struct Slow {
        Source* inner;
        static DWORD Proc(HSTREAM h, void* buffer, DWORD length, void* user) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            return Source::Proc(h, buffer, length, static_cast<Slow*>(user)->inner);
        }
    } slow{&source};
    ASSERT_TRUE(BASS_Init(-1, 44100, 0, nullptr, nullptr));
    FreeLibraryAtScopeEnd freeLibrary;
    BASS_SetConfig(BASS_CONFIG_UPDATEPERIOD, 10);
    BASS_SetConfig(BASS_CONFIG_BUFFER, 200);
    const HSTREAM s = BASS_StreamCreate(44100, 2, 0, &Slow::Proc, &slow);
    ASSERT_TRUE(BASS_ChannelPlay(s, BASS_FALSE));
    // Each attach waits for the pass under way at most, never for a run of passes.
    std::size_t worst = 0;
    for (int k = 0; k < 8; ++k) {
        const std::size_t before = source.callLengths().size();
        const HFX fx = BASS_ChannelSetFX(s, BASS_FX_GARGLE, 0);
        ASSERT_NE(fx, 0u);
        worst = std::max(worst, source.callLengths().size() - before);
        ASSERT_TRUE(BASS_ChannelRemoveFX(s, fx));
    }
    EXPECT_LE(worst, 2u) << "a control call waited behind " << worst << " passes";
}

TEST(BassFaults, ADeviceThatStopsTakingSoundIsReportedLost) {
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", "/dev/full", 1);
    Source source(Constant(1000, 1000));
    ASSERT_TRUE(BASS_Init(-1, 44100, 0, nullptr, nullptr));
    FreeLibraryAtScopeEnd freeLibrary;
    const HSTREAM s = BASS_StreamCreate(44100, 2, 0, &Source::Proc, &source);
    ASSERT_TRUE(BASS_ChannelPlay(s, BASS_FALSE));
    BASS_OUTPUTSTATE state{};
    for (int k = 0; k < 400; ++k) {
        ASSERT_TRUE(BASS_GetOutputState(&state));
        if (state.lost) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(state.lost, 1u);
    EXPECT_NE(std::string(state.reason), "");
    // Still usable, and it closes normally.
    EXPECT_NE(BASS_ChannelSetFX(s, BASS_FX_ECHO, 0), 0u);
}

TEST(BassFaults, TheDiskDelayOfOneInitDoesNotStayForTheNext) {
    const std::string path = testing::TempDir() + "klavetta_delay_" + std::to_string(getpid());
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", path.c_str(), 1);
    unsetenv("SDL_DISKAUDIODELAY");
    ASSERT_TRUE(BASS_Init(-1, 44100, 0, nullptr, nullptr));
    EXPECT_STREQ(std::getenv("SDL_DISKAUDIODELAY"), "5");
    ASSERT_TRUE(BASS_Free());
    EXPECT_EQ(std::getenv("SDL_DISKAUDIODELAY"), nullptr);
    // A delay the caller chose stays theirs.
    setenv("SDL_DISKAUDIODELAY", "7", 1);
    ASSERT_TRUE(BASS_Init(-1, 1000, 0, nullptr, nullptr));
    EXPECT_STREQ(std::getenv("SDL_DISKAUDIODELAY"), "7");
    ASSERT_TRUE(BASS_Free());
    EXPECT_STREQ(std::getenv("SDL_DISKAUDIODELAY"), "7");
    std::remove(path.c_str());
}

TEST(BassFaults, TheDriversReasonComesWithAFailedInit) {
    struct Case {
        const char* driver;
        const char* file;
    };
    std::string reasons[2];
    const Case cases[2] = {{"bogus", nullptr}, {"disk", "/nonexistent-folder/capture.raw"}};
    for (int k = 0; k < 2; ++k) {
        setenv("SDL_AUDIODRIVER", cases[k].driver, 1);
        if (cases[k].file) setenv("SDL_DISKAUDIOFILE", cases[k].file, 1);
        EXPECT_FALSE(BASS_Init(-1, 44100, 0, nullptr, nullptr)) << cases[k].driver;
        EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_DRIVER);
        reasons[k] = BASS_ErrorGetReason();
        EXPECT_NE(reasons[k], "") << cases[k].driver;
    }
    EXPECT_NE(reasons[0], reasons[1]);
    EXPECT_NE(reasons[0].find("bogus"), std::string::npos) << reasons[0];
    // A success clears it.
    EXPECT_EQ(BASS_GetVersion() >> 16, 0x0204u);
    UseDummyDriver();
    ASSERT_TRUE(BASS_Init(-1, 44100, 0, nullptr, nullptr));
    EXPECT_STREQ(BASS_ErrorGetReason(), "");
    BASS_Free();
}

TEST(BassDevices, TheDriversDevicesAreNumberedFromOneAndTheOneInUseIsNamed) {
    UseDummyDriver();
    BASS_DEVICEINFO first{};
    ASSERT_TRUE(BASS_GetDeviceInfo(1, &first));
    EXPECT_STREQ(first.driver, "dummy");
    EXPECT_NE(first.flags & BASS_DEVICE_DEFAULT, 0u);
    BASS_DEVICEINFO none{};
    EXPECT_FALSE(BASS_GetDeviceInfo(0, &none));
    EXPECT_FALSE(BASS_GetDeviceInfo(BASS_DEVICE_CURRENT, &none));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_INIT);
    ASSERT_TRUE(BASS_Init(1, 44100, 0, nullptr, nullptr));
    BASS_DEVICEINFO current{};
    ASSERT_TRUE(BASS_GetDeviceInfo(BASS_DEVICE_CURRENT, &current));
    EXPECT_STREQ(current.name, first.name);
    EXPECT_STREQ(current.driver, "dummy");
    BASS_Free();
    EXPECT_FALSE(BASS_Init(99, 44100, 0, nullptr, nullptr));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_DEVICE);
}

// The latency estimate on made-up stamps: a device of 5 ms periods at 44100 Hz that holds
// 441 frames (10 ms) before playing.
struct StampCase {
    const char* name;
    double rateScale; // the device's clock against ours
    int lateCallback; // index of one callback that comes 4 ms late, -1 for none
    int count;
    double expectedFrames; // -1: no estimate
};

class BacklogEstimate : public ::testing::TestWithParam<StampCase> {};

TEST_P(BacklogEstimate, FindsTheDevicesBacklog) {
    const StampCase& c = GetParam();
    std::vector<bass::CallbackStamp> stamps;
    const double periodS = 221.0 / (44100.0 * c.rateScale);
    for (int k = 0; k < c.count; ++k) {
        // The first callback takes the backlog at once, then one period each.
        const double t = (k == 0 ? 0 : (k - 1) * periodS) + (k == c.lateCallback ? 0.004 : 0);
        stamps.push_back({t, static_cast<std::uint64_t>(441 + 221 * k)});
    }
    const double backlog = bass::EstimateBacklogFrames(stamps);
    if (c.expectedFrames < 0) {
        EXPECT_EQ(backlog, -1);
    } else {
        EXPECT_NEAR(backlog, c.expectedFrames, 25) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Stamps, BacklogEstimate,
                         ::testing::Values(StampCase{"steady", 1.0, -1, 48, 662},
                                           StampCase{"oneLateCallback", 1.0, 20, 48, 662},
                                           StampCase{"slowClock", 0.98, -1, 48, 662},
                                           StampCase{"tooFewStamps", 1.0, -1, 7, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
