// --list-devices and --device on a real sound server: a PulseAudio server of the test's own
// with two null sinks, whose monitors are recorded to hear which sink a note reaches.
// Skipped where PulseAudio or its tools are not installed.
#include "played.h"

#include <signal.h>

#include <cstdlib>

namespace e2e {
namespace {

bool Installed(const std::string& program) {
    return e2e::Run({"sh", "-c", "command -v " + program}, {}, 10s).exitCode == 0;
}

// A PulseAudio server on a socket in the folder, with the sinks "First" (the default) and
// "Second"; it loads nothing else and serves no one but the test.
class SoundServer {
public:
    static std::unique_ptr<SoundServer> Start(const std::filesystem::path& dir, std::string* why) {
        auto server = std::unique_ptr<SoundServer>(new SoundServer);
        server->socket_ = "unix:" + (dir / "native").string();
        server->pid_ = StartProcess(
            {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
             "--disallow-exit", "--log-target=stderr",
             "-Lmodule-native-protocol-unix auth-anonymous=1 socket=" + (dir / "native").string(),
             "-Lmodule-null-sink sink_name=first rate=44100 "
             "sink_properties=device.description=First",
             "-Lmodule-null-sink sink_name=second rate=44100 "
             "sink_properties=device.description=Second"},
            {{"XDG_RUNTIME_DIR", dir.string()}, {"HOME", dir.string()}}, dir / "pulseaudio.log");
        const bool up = WaitForCondition(
            [&] {
                return e2e::Run({"pactl", "info"}, server->env(), 5s).exitCode == 0;
            },
            20s);
        if (!up) {
            *why = "the sound server did not start";
            return nullptr;
        }
        e2e::Run({"pactl", "set-default-sink", "first"}, server->env());
        return server;
    }
    ~SoundServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            WaitForExit(pid_, 10s);
        }
    }
    // What a client needs to reach this server and no other.
    std::map<std::string, std::string> env() const { return {{"PULSE_SERVER", socket_}}; }

private:
    SoundServer() = default;
    pid_t pid_ = -1;
    std::string socket_;
};

TEST(SoundServer, ListsBothSinksAndPlaysTheNoteOnTheSecondOnly) {
    for (const char* program : {"pulseaudio", "pactl", "parec"})
        if (!Installed(program)) GTEST_SKIP() << program << " is not installed";
    std::string why;
    const auto display = VirtualDisplay::Start(&why);
    if (!display) GTEST_SKIP() << "Xvfb cannot start: " << why;
    TempDir dir("pulse");
    const auto server = SoundServer::Start(dir.path(), &why);
    ASSERT_TRUE(server) << why;
    auto env = server->env();
    env["SDL_AUDIODRIVER"] = "pulseaudio";

    const RunResult listed = e2e::Run({BuiltPrograms().klavetta, "--list-devices"}, env);
    Report("--list-devices on PulseAudio: [" + listed.out + "]");
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_EQ(listed.out, "first\tFirst (default)\nsecond\tSecond\n");

    // Each sink's monitor recorded from before the program starts.
    std::vector<pid_t> recorders;
    for (const char* sink : {"first", "second"})
        recorders.push_back(StartProcess({"parec", "-d", std::string(sink) + ".monitor",
                                          "--format=s16le", "--rate=44100", "--channels=2", "--raw",
                                          (dir.path() / (std::string(sink) + ".raw")).string()},
                                         env, dir.path() / (std::string(sink) + ".log")));
    const auto recorded = [&](const char* sink) {
        return LoadCapture((dir.path() / (std::string(sink) + ".raw")).string());
    };
    ASSERT_TRUE(WaitForCondition(
        [&] {
            const auto first = recorded("first"), second = recorded("second");
            return first && second && first->frames() > 0 && second->frames() > 0;
        },
        20s))
        << "the monitors record nothing";

    env["DISPLAY"] = display->name();
    env["WAYLAND_DISPLAY"] = "";
    env["QT_QPA_PLATFORM"] = "xcb";
    // By the sink's own name, as pactl and paplay -d name it (the description is taken too).
    const pid_t pid = StartProcess({BuiltPrograms().klavetta, "--device", "second"}, env,
                                   dir.path() / "klavetta.log");
    ASSERT_GT(pid, 0);
    std::string window;
    ASSERT_TRUE(WaitForCondition(
        [&] {
            const RunResult found = e2e::Run({"xdotool", "search", "--all", "--onlyvisible",
                                              "--pid", std::to_string(pid), "--name", "^Klavetta"},
                                             {{"DISPLAY", display->name()}}, 5s);
            window = found.out.substr(0, found.out.find('\n'));
            return found.exitCode == 0 && !window.empty();
        },
        30s))
        << "no window";
    const auto xdotool = [&](std::vector<std::string> words) {
        words.insert(words.begin(), "xdotool");
        return e2e::Run(words, {{"DISPLAY", display->name()}}).exitCode == 0;
    };
    const Point la = KeyCentre(9);
    ASSERT_TRUE(xdotool({"mousemove", "--window", window, std::to_string(la.x),
                         std::to_string(la.y), "mousedown", "1"}));
    // Held until the second sink has carried half a second of it.
    const auto heard = [&](std::size_t frames) {
        const auto second = recorded("second");
        if (!second) return false;
        const auto onset = listening::FirstNonZero(second->left, 0, second->frames());
        return onset && second->frames() > *onset + frames;
    };
    const bool held = WaitForCondition([&] { return heard(Frames(500)); }, 20s);
    xdotool({"mouseup", "1"});
    const bool faded = held && WaitForCondition([&] { return heard(Frames(800)); }, 20s);
    ::kill(pid, SIGTERM);
    const int exitCode = WaitForExit(pid, 20s);
    for (pid_t recorder : recorders) {
        ::kill(recorder, SIGTERM);
        WaitForExit(recorder, 10s);
    }
    ASSERT_TRUE(held) << "the note never reached the second sink";
    ASSERT_TRUE(faded);
    EXPECT_EQ(exitCode, 0);

    const auto first = recorded("first"), second = recorded("second");
    ASSERT_TRUE(first && second);
    const auto onset = listening::FirstNonZero(second->left, 0, second->frames());
    ASSERT_TRUE(onset);
    // The pitch from the spectrum: a short gap in what the server played shifts it little.
    const auto pitches =
        listening::SpectralPeaksHz(second->left, *onset + Frames(50), 8192, 400, 1200, 1);
    ASSERT_EQ(pitches.size(), 1u) << "no tone on the second sink";
    const double hz = pitches[0];
    const int peak = static_cast<int>(listening::Peak(second->left, *onset, *onset + Frames(450)));
    const std::size_t gap = listening::LongestZeroRun(second->left, *onset, *onset + Frames(450));
    const int elsewhere = static_cast<int>(listening::Peak(first->left, 0, first->frames()));
    Report("--device Second: the second sink carries " + std::to_string(hz) + " Hz at peak " +
           std::to_string(peak) + " (longest silence while held: " + std::to_string(gap) +
           " frames); the first sink's peak over " + std::to_string(first->frames()) +
           " frames: " + std::to_string(elsewhere));
    // La, not a neighbour (50 Hz away): the pitch itself is measured on the disk driver, where
    // no server's timing gaps blur it.
    EXPECT_NEAR(hz, 880.0, 10.0);
    EXPECT_NEAR(peak, 7000, 70);
    EXPECT_EQ(elsewhere, 0) << "the note reached the first sink too";
}

} // namespace
} // namespace e2e
