// The program's life at its edges: a termination signal at each stage of start-up, the
// window destroyed by someone else, the X server gone. Each stage is reached by watching
// the program (its mapped libraries, its blocked system call, its capture file), never by
// waiting a guessed time.
#include "played.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

namespace e2e {
namespace {

enum class Stage {
    DisplayPlatformLoading, // Qt's X platform is being loaded: the application object is made
    DeviceOpeningBlocked,   // the capture path is a FIFO with no reader: opening blocks
    DeviceOpen,             // the capture file exists: the start-up lines are being made
};

struct SignalCase {
    const char* name;
    Stage stage;
    int signal;
};

// Named in test listings by its name alone.
void PrintTo(const SignalCase& c, std::ostream* os) {
    *os << c.name;
}

class SignalDuringStartUp : public ::testing::TestWithParam<SignalCase> {};

// Whatever the moment, the program ends as after a later SIGTERM: exit code 0, no error,
// and a capture of whole frames.
TEST_P(SignalDuringStartUp, EndsCleanly) {
    const SignalCase& c = GetParam();
    std::string why;
    const auto display = VirtualDisplay::Start(&why);
    if (!display) GTEST_SKIP() << "Xvfb cannot start: " << why;
    TempDir dir(c.name);
    const auto capture = dir.path() / "capture.raw";
    if (c.stage == Stage::DeviceOpeningBlocked) {
        ASSERT_EQ(::mkfifo(capture.c_str(), 0644), 0);
    }
    const auto log = dir.path() / "klavetta.log";
    const pid_t pid = StartProcess({BuiltPrograms().klavetta},
                                   {{"DISPLAY", display->name()},
                                    {"WAYLAND_DISPLAY", ""},
                                    {"QT_QPA_PLATFORM", "xcb"},
                                    {"SDL_AUDIODRIVER", "disk"},
                                    {"SDL_DISKAUDIOFILE", capture.string()}},
                                   log);
    ASSERT_GT(pid, 0);
    const std::string proc = "/proc/" + std::to_string(pid);
    const auto reached = [&] {
        switch (c.stage) {
        case Stage::DisplayPlatformLoading:
            return ReadText(proc + "/maps").find("libqxcb") != std::string::npos;
        case Stage::DeviceOpeningBlocked:
            return ReadText(proc + "/wchan") == "wait_for_partner";
        case Stage::DeviceOpen:
            return std::filesystem::exists(capture);
        }
        return false;
    };
    const bool atStage = WaitForCondition(reached, 20s);
    ::kill(pid, c.signal);
    const int exitCode = WaitForExit(pid, 20s);
    const std::string output = ReadText(log);
    ASSERT_TRUE(atStage) << "the stage was never reached; exit " << exitCode << "\n" << output;
    Report(std::string(c.name) + ": exit " + std::to_string(exitCode));
    EXPECT_EQ(exitCode, 0) << output;
    EXPECT_EQ(output.find("Error("), std::string::npos) << output;
    if (c.stage == Stage::DeviceOpen) {
        const auto bytes = std::filesystem::file_size(capture);
        Report(std::string(c.name) + ": capture of " + std::to_string(bytes) + " bytes");
        EXPECT_EQ(bytes % kBytesPerFrame, 0u) << "a frame was cut short";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Stages, SignalDuringStartUp,
    ::testing::Values(
        SignalCase{"TermWhileTheDisplayPlatformLoads", Stage::DisplayPlatformLoading, SIGTERM},
        SignalCase{"IntWhileTheDisplayPlatformLoads", Stage::DisplayPlatformLoading, SIGINT},
        SignalCase{"TermWhileOpeningAFifoBlocks", Stage::DeviceOpeningBlocked, SIGTERM},
        SignalCase{"IntWhileOpeningAFifoBlocks", Stage::DeviceOpeningBlocked, SIGINT},
        SignalCase{"TermOnceTheDeviceIsOpen", Stage::DeviceOpen, SIGTERM},
        SignalCase{"IntOnceTheDeviceIsOpen", Stage::DeviceOpen, SIGINT}),
    [](const ::testing::TestParamInfo<SignalCase>& info) { return std::string(info.param.name); });

// A sound server that takes connections and never answers: a listening socket nobody
// accepts on. -1 on failure.
int StuckServer(const std::filesystem::path& path) {
    const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (server < 0 || path.string().size() >= sizeof address.sun_path) return -1;
    std::strcpy(address.sun_path, path.c_str());
    if (::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(server, 4) != 0) {
        ::close(server);
        return -1;
    }
    return server;
}

// A client's connection waits in the server's queue.
bool Pending(int server) {
    pollfd p{server, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

bool SdlHasPulseAudio(std::string* why) {
    const RunResult probe =
        e2e::Run({BuiltPrograms().klavetta, "--list-devices"},
                 {{"SDL_AUDIODRIVER", "pulseaudio"}, {"PULSE_SERVER", "unix:/nonexistent"}});
    *why = probe.err;
    return probe.err.find("not available") == std::string::npos;
}

struct StuckCase {
    const char* name;
    std::vector<std::string> args;
    int signal;
    int exitCode;     // 128 + the signal: ended by it, as any command is
    const char* line; // on standard error, or nullptr
};

void PrintTo(const StuckCase& c, std::ostream* os) {
    *os << c.name;
}

class SignalOnAStuckServer : public ::testing::TestWithParam<StuckCase> {};

// Such a server holds the device's opening in a wait no signal interrupts, until the wait's
// deadline: start-up then ends within a few seconds of the signal, with a line that says
// why, instead of never. Only listing the devices, a command like any other, ends on the
// signal at once.
TEST_P(SignalOnAStuckServer, EndsTheProgram) {
    const StuckCase& c = GetParam();
    std::string why;
    if (!SdlHasPulseAudio(&why)) GTEST_SKIP() << "SDL has no PulseAudio driver here: " << why;
    TempDir dir(c.name);
    const auto path = dir.path() / "native";
    const int server = StuckServer(path);
    ASSERT_GE(server, 0);
    const std::map<std::string, std::string> env = {{"QT_QPA_PLATFORM", "offscreen"},
                                                    {"SDL_AUDIODRIVER", "pulseaudio"},
                                                    {"PULSE_SERVER", "unix:" + path.string()}};
    const auto log = dir.path() / "klavetta.log";
    std::vector<std::string> argv{BuiltPrograms().klavetta};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const pid_t pid = StartProcess(argv, env, log);
    ASSERT_GT(pid, 0);
    const bool connected = WaitForCondition([&] { return Pending(server); }, 20s);
    ::kill(pid, c.signal);
    const int exitCode = WaitForExit(pid, 30s);
    ::close(server);
    const std::string output = ReadText(log);
    ASSERT_TRUE(connected) << "the program never connected; exit " << exitCode << "\n" << output;
    Report(std::string(c.name) + ": exit " + std::to_string(exitCode) + ", [" + output + "]");
    EXPECT_EQ(exitCode, c.exitCode) << output;
    if (c.line) {
        EXPECT_NE(output.find(c.line), std::string::npos) << output;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Starts, SignalOnAStuckServer,
    ::testing::Values(
        StuckCase{"TermWhileTheDeviceOpens",
                  {},
                  SIGTERM,
                  0,
                  "klavetta: ended during start-up; the audio output never finished opening\n"},
        StuckCase{"TermWhileTheDeviceIsLookedUp",
                  {"--device", "Second"},
                  SIGTERM,
                  0,
                  "/native: the sound server took the connection but did not answer"},
        StuckCase{
            "IntWhileTheDevicesAreListed", {"--list-devices"}, SIGINT, 128 + SIGINT, nullptr}),
    [](const ::testing::TestParamInfo<StuckCase>& info) { return std::string(info.param.name); });

enum class Loss {
    WindowDestroyed, // another X client destroys the window
    ClientKilled,    // another X client has the server cut the program's connection
    ServerGone,      // the X server ends
};

struct LossCase {
    const char* name;
    Loss loss;
    int exitCode;
    const char* line; // on standard error, or nullptr for none
};

void PrintTo(const LossCase& c, std::ostream* os) {
    *os << c.name;
}

class WindowLost : public Played, public ::testing::WithParamInterface<LossCase> {};

// The program ends instead of playing on with no window; its output is released first,
// so the capture is complete.
TEST_P(WindowLost, EndsTheProgram) {
    const LossCase& c = GetParam();
    program().Press(KeyCentre(9));
    ASSERT_TRUE(program().WaitFor(200ms));
    const std::string window = std::to_string(program().window());
    switch (c.loss) {
    case Loss::WindowDestroyed:
        ASSERT_TRUE(program().Xdotool({"windowclose", window}));
        break;
    case Loss::ClientKilled:
        ASSERT_TRUE(program().Xdotool({"windowkill", window}));
        break;
    case Loss::ServerGone:
        display_->Stop();
        break;
    }
    const int exitCode = program().WaitForEnd(20s);
    const std::string output = program().ErrorOutput();
    Report(std::string(c.name) + ": exit " + std::to_string(exitCode));
    ASSERT_NE(exitCode, -1) << "the program goes on without its window:\n" << output;
    EXPECT_EQ(exitCode, c.exitCode) << output;
    if (c.line) {
        EXPECT_NE(output.find(c.line), std::string::npos) << output;
    }
    const auto capture = program().LoadCapture();
    ASSERT_TRUE(capture);
    EXPECT_GT(capture->frames(), Frames(200));
    EXPECT_EQ(std::filesystem::file_size(program().capturePath()) % kBytesPerFrame, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, WindowLost,
    ::testing::Values(LossCase{"DestroyedByAnotherClient", Loss::WindowDestroyed, 0, nullptr},
                      LossCase{"ConnectionKilledByAnotherClient", Loss::ClientKilled, 1,
                               "klavetta: lost the connection to the display :"},
                      LossCase{"XServerGone", Loss::ServerGone, 1,
                               "klavetta: lost the connection to the display :"}),
    [](const ::testing::TestParamInfo<LossCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace e2e
