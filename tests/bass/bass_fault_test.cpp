// Faults found by trying the library as the program uses it, each with what shows it mended.
#include "bass_test_support.h"

#include "bass_testing.h"
#include "latency.h"
#include "listing.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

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

// exit() on one thread while another is inside a library call: a play waits for its ring
// to fill, and the stream's callback holds the fill up, for a while or for good. The
// process must still end with exit()'s code, not abort on a thread left joinable.
struct ExitDuringCallCase {
    const char* name;
    int holdMs; // how long the first callback blocks; -1 for ever
};

class ExitDuringCall : public ::testing::TestWithParam<ExitDuringCallCase> {};

std::atomic<bool> gCallbackEntered{false};
std::atomic<int> gCallbackHoldMs{0};

DWORD HoldingProc(HSTREAM, void* buffer, DWORD length, void*) {
    std::memset(buffer, 0, length);
    if (!gCallbackEntered.exchange(true)) {
        const int holdMs = gCallbackHoldMs.load();
        do {
            std::this_thread::sleep_for(std::chrono::milliseconds(holdMs < 0 ? 1000 : holdMs));
        } while (holdMs < 0);
    }
    return length;
}

TEST_P(ExitDuringCall, EndsWithExitsCode) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            UseDummyDriver();
            gCallbackHoldMs.store(GetParam().holdMs);
            if (!BASS_Init(-1, 44100, 0, nullptr, nullptr)) std::_Exit(90);
            const HSTREAM s = BASS_StreamCreate(44100, 2, 0, &HoldingProc, nullptr);
            std::thread player([s] { BASS_ChannelPlay(s, BASS_FALSE); });
            player.detach();
            // The callback runs only for the play's fill, so the play holds the API lock.
            while (!gCallbackEntered.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::exit(7);
        },
        ::testing::ExitedWithCode(7), "");
}

INSTANTIATE_TEST_SUITE_P(Holds, ExitDuringCall,
                         ::testing::Values(ExitDuringCallCase{"callEndsSoon", 100},
                                           ExitDuringCallCase{"callNeverEnds", -1}),
                         [](const auto& info) { return std::string(info.param.name); });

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

// The disk driver writes into a FIFO whose reader takes a little and goes: the write fails
// with EPIPE, SDL stops the device, and the library says it is lost. (The SIGPIPE that write
// raises is left at its default here: should it reach the process, it ends the test.)
TEST(BassFaults, ADeviceThatStopsTakingSoundIsReportedLost) {
    char folder[] = "/tmp/klavetta-fifo-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string fifo = std::string(folder) + "/out";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::thread reader([&] {
        const int fd = open(fifo.c_str(), O_RDONLY);
        char bytes[4096];
        if (fd >= 0) {
            (void)!read(fd, bytes, sizeof bytes);
            close(fd);
        }
    });
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", fifo.c_str(), 1);
    Source source(Constant(1000, 1000));
    const bool opened = BASS_Init(-1, 44100, 0, nullptr, nullptr);
    if (!opened) close(open(fifo.c_str(), O_WRONLY)); // the reader waits for a writer
    reader.join();
    unlink(fifo.c_str());
    rmdir(folder);
    ASSERT_TRUE(opened);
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

std::vector<std::string> Environment() {
    std::vector<std::string> vars;
    for (char** v = environ; *v != nullptr; ++v) vars.emplace_back(*v);
    std::sort(vars.begin(), vars.end());
    return vars;
}

// What differs between two sorted environments: "+" for a variable set, "-" for one gone.
std::string Changes(const std::vector<std::string>& before, const std::vector<std::string>& after) {
    std::vector<std::string> added, removed;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                        std::back_inserter(added));
    std::set_difference(before.begin(), before.end(), after.begin(), after.end(),
                        std::back_inserter(removed));
    std::string out;
    for (const auto& v : added) out += " +" + v;
    for (const auto& v : removed) out += " -" + v;
    return out;
}

// The disk driver waits the period in whole ms rounded down: at 22050 and 11025 Hz the
// 5 ms period asked is 4.99 ms and would run at 125 % of real time. The library keeps it
// at real time (or at the delay a caller chose) without changing the environment, which
// other threads read.
struct DiskPaceCase {
    const char* name;
    DWORD rateHz;
    const char* callerDelayMs; // SDL_DISKAUDIODELAY, null for none
    double maxPace;            // frames captured over the wall time's worth at the rate
};

class DiskPace : public ::testing::TestWithParam<DiskPaceCase> {};

TEST_P(DiskPace, HoldsRealTimeAndLeavesTheEnvironmentAlone) {
    const DiskPaceCase& c = GetParam();
    DiskCapture capture;
    if (c.callerDelayMs)
        setenv("SDL_DISKAUDIODELAY", c.callerDelayMs, 1);
    else
        unsetenv("SDL_DISKAUDIODELAY");
    const std::vector<std::string> before = Environment();
    Source source(Constant(100, 100));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(BASS_Init(-1, c.rateHz, 0, nullptr, nullptr));
    {
        FreeLibraryAtScopeEnd freeLibrary;
        EXPECT_EQ(Changes(before, Environment()), "") << "while open";
        const HSTREAM s = BASS_StreamCreate(c.rateHz, 2, 0, &Source::Proc, &source);
        ASSERT_TRUE(BASS_ChannelPlay(s, BASS_FALSE));
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
    }
    const double wallS =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(Changes(before, Environment()), "") << "after BASS_Free";
    // A device never runs slower than its delays allow (a loaded machine only slows it),
    // so only the upper bound is sure.
    const double pace = static_cast<double>(capture.load().frames()) / (wallS * c.rateHz);
    EXPECT_LE(pace, c.maxPace) << "the disk driver ran at " << pace * 100 << " % of real time";
    EXPECT_GT(pace, 0.0);
}

INSTANTIATE_TEST_SUITE_P(Rates, DiskPace,
                         ::testing::Values(DiskPaceCase{"at44100", 44100, nullptr, 1.06},
                                           DiskPaceCase{"at22050", 22050, nullptr, 1.06},
                                           DiskPaceCase{"at11025", 11025, nullptr, 1.06},
                                           // 5 ms of sound every 20 ms: the caller's delay wins.
                                           DiskPaceCase{"callersDelay", 44100, "20", 0.4}),
                         [](const auto& info) { return std::string(info.param.name); });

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

namespace hung {

// A sound server that takes connections and then says nothing.
class SilentServer {
public:
    explicit SilentServer(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        ::unlink(path.c_str());
        listening_ = fd_ >= 0 &&
                     ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::listen(fd_, 8) == 0;
    }
    ~SilentServer() {
        if (fd_ >= 0) ::close(fd_); // the backlog's connections go with it
    }
    bool listening() const { return listening_; }

private:
    int fd_ = -1;
    bool listening_ = false;
};

struct HungCase {
    const char* name;
    const char* driver;
    const char* socket; // in the runtime folder
};

void PrintTo(const HungCase& c, std::ostream* os) {
    *os << c.name;
}

// Connections wait in the listen backlog, unanswered.
class HungServer : public ::testing::TestWithParam<HungCase> {
protected:
    void SetUp() override {
        ASSERT_NE(::mkdtemp(dir_), nullptr);
        const std::string runtime = dir_;
        socket_ = runtime + "/" + GetParam().socket;
        server_ = std::make_unique<SilentServer>(socket_);
        ASSERT_TRUE(server_->listening());
        setenv("SDL_AUDIODRIVER", GetParam().driver, 1);
        setenv("PULSE_SERVER", ("unix:" + runtime + "/native").c_str(), 1);
        setenv("PIPEWIRE_RUNTIME_DIR", runtime.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    }
    void TearDown() override {
        basstest::UseDummyDriver();
        server_.reset();
        ::unlink(socket_.c_str());
        ::rmdir(dir_);
    }

private:
    char dir_[32] = "/tmp/klavetta-hung-XXXXXX";
    std::string socket_;
    std::unique_ptr<SilentServer> server_;
};

// Opening and listing give up with the reason instead of holding the window for good.
TEST_P(HungServer, OpeningAndListingGiveUpWithTheReason) {
    EXPECT_EQ(BASS_Init(-1, 44100, 0, nullptr, nullptr), BASS_FALSE);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_DRIVER);
    EXPECT_NE(std::string(BASS_ErrorGetReason()), "") << "no reason given";
    BASS_DEVICEINFO info{};
    EXPECT_EQ(BASS_GetDeviceInfo(1, &info), BASS_FALSE);
}

// The recording as well: listing the inputs and opening one.
TEST_P(HungServer, RecordingAndItsListingGiveUpWithTheReason) {
    std::vector<bass::InputListing> inputs;
    std::string reason;
    EXPECT_FALSE(bass::ListInputs(&inputs, &reason));
    EXPECT_NE(reason, "") << "no reason given";
    bass::CaptureRequest request;
    request.source = "any";
    reason.clear();
    EXPECT_EQ(bass::OpenCapture(request, &reason), nullptr);
    EXPECT_NE(reason, "") << "no reason given";
}

INSTANTIATE_TEST_SUITE_P(Servers, HungServer,
                         ::testing::Values(HungCase{"PulseAudio", "pulseaudio", "native"},
                                           HungCase{"PipeWire", "pipewire", "pipewire-0"}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace hung
