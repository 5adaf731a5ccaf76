#include "sound_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>

namespace server {
namespace {

// The conditions here mostly run a client tool (pactl): every 20 ms is often enough.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    return e2e::WaitForCondition(condition, timeout, 20ms);
}

} // namespace

std::unique_ptr<Child> Child::Spawn(const std::vector<std::string>& argv,
                                    const std::map<std::string, std::string>& env,
                                    const std::filesystem::path& logPath) {
    const std::string log = logPath.empty() ? "/dev/null" : logPath.string();
    const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (logFd < 0) return nullptr;
    // A group of its own, so that whatever it starts goes with it.
    const pid_t pid = e2e::Spawn(argv, env, logFd, logFd, /*ownGroup=*/true);
    ::close(logFd);
    if (pid < 0) return nullptr;
    auto child = std::unique_ptr<Child>(new Child);
    child->process_ = e2e::Process(pid, true);
    return child;
}

int Child::Stop(int signal, std::chrono::milliseconds timeout) {
    if (Alive()) ::kill(pid(), signal);
    if (!process_.WaitForEnd(timeout)) {
        process_.Kill();
        return -1;
    }
    return e2e::ExitCodeOf(process_.status());
}

std::unique_ptr<SoundServer> SoundServer::Start(ServerKind kind, int sinks, std::string* why) {
    auto server = std::unique_ptr<SoundServer>(new SoundServer);
    server->kind_ = kind;
    server->runtime_ = std::make_unique<e2e::TempDir>("server");
    const auto& dir = server->runtime_->path();
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    const auto env = server->clientEnv();
    if (kind == ServerKind::PulseAudio) {
        std::vector<std::string> argv{
            "pulseaudio",
            "--daemonize=no",
            "-n",
            "--exit-idle-time=-1",
            "--use-pid-file=no",
            "--disable-shm=no",
            "--log-target=stderr",
            "-L",
            "module-native-protocol-unix socket=" + (dir / "pulse" / "native").string() +
                " auth-anonymous=1"};
        for (int k = 0; k < sinks; ++k) {
            const std::string name = "klavetta_sink" + std::to_string(k + 1);
            argv.push_back("-L");
            argv.push_back("module-null-sink sink_name=" + name + " rate=44100 sink_properties=" +
                           "device.description=Null-Output-" + std::to_string(k + 1));
            server->sinks_.push_back(name);
        }
        std::filesystem::create_directories(dir / "pulse");
        server->pulseArgv_ = argv;
        auto daemon = Child::Spawn(argv, env, dir / "pulseaudio.log");
        if (!daemon) {
            *why = "pulseaudio could not be started (is it installed?)";
            return nullptr;
        }
        server->daemons_.push_back(std::move(daemon));
        if (!server->WaitForPulseSocket(why)) return nullptr;
        return server;
    }

    // PipeWire: a session bus, the daemon, its session manager (which makes the null sink
    // auto_null when there is no sound card) and its PulseAudio service.
    auto bus = Child::Spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile",
                             "--address=unix:path=" + (dir / "bus").string()},
                            env, dir / "dbus.log");
    if (!bus || !WaitFor([&] { return std::filesystem::exists(dir / "bus"); }, 10s)) {
        *why = "dbus-daemon could not be started (is it installed?)";
        return nullptr;
    }
    server->daemons_.push_back(std::move(bus));
    for (const char* program : {"pipewire", "wireplumber", "pipewire-pulse"}) {
        auto daemon = Child::Spawn({program}, env, dir / (std::string(program) + ".log"));
        if (!daemon) {
            *why = std::string(program) + " could not be started (is it installed?)";
            return nullptr;
        }
        server->daemons_.push_back(std::move(daemon));
        if (std::string(program) == "pipewire" &&
            !WaitFor([&] { return std::filesystem::exists(dir / "pipewire-0"); }, 10s)) {
            *why = "pipewire made no socket";
            return nullptr;
        }
    }
    if (!server->WaitForPulseSocket(why)) return nullptr;
    // The session manager names its null sink once it has looked for cards.
    if (!WaitFor(
            [&] {
                const auto r = server->Tool({"pactl", "list", "short", "sinks"});
                return r.exitCode == 0 && r.out.find("auto_null") != std::string::npos;
            },
            15s)) {
        *why = "wireplumber made no null sink";
        return nullptr;
    }
    if (sinks == 1) {
        server->sinks_.push_back("auto_null");
        return server;
    }
    // Sinks of our own, in one group, so that one driver runs them all: two drivers side by
    // side on two cores would each break the other's timing.
    for (int k = 0; k < sinks; ++k) {
        const std::string name = "klavetta_sink" + std::to_string(k + 1);
        server->Tool({"pactl", "load-module", "module-null-sink", "sink_name=" + name, "rate=44100",
                      "sink_properties=node.group=klavetta-test device.description=Null-Output-" +
                          std::to_string(k + 1)});
        server->sinks_.push_back(name);
    }
    server->Tool({"pactl", "set-default-sink", server->sinks_[0]});
    return server;
}

bool SoundServer::WaitForPulseSocket(std::string* why) {
    const bool up = WaitFor(
        [&] {
            for (auto& d : daemons_)
                if (!d->Alive()) return true;
            return Tool({"pactl", "info"}, 5s).exitCode == 0;
        },
        20s);
    for (auto& d : daemons_) {
        if (!d->Alive()) {
            *why = "a sound server daemon ended at start; see " + runtime_->path().string();
            return false;
        }
    }
    if (!up) *why = "the sound server's PulseAudio socket never answered";
    return up;
}

SoundServer::~SoundServer() {
    // Last started first: the services before what they depend on.
    while (!daemons_.empty()) {
        daemons_.back()->Stop(SIGTERM, 3s);
        daemons_.pop_back();
    }
}

void SoundServer::Kill() {
    for (auto& d : daemons_) d->Stop(SIGKILL, 3s);
}

bool SoundServer::Restart(std::string* why) {
    Kill();
    daemons_.clear();
    if (pulseArgv_.empty()) {
        *why = "only a PulseAudio server restarts";
        return false;
    }
    std::filesystem::remove(runtime_->path() / "pulse" / "native");
    auto daemon = Child::Spawn(pulseArgv_, clientEnv(), runtime_->path() / "pulseaudio.log");
    if (!daemon) {
        *why = "pulseaudio could not be started again";
        return false;
    }
    daemons_.push_back(std::move(daemon));
    return WaitForPulseSocket(why);
}

std::map<std::string, std::string> SoundServer::clientEnv() const {
    const auto& dir = runtime_->path();
    std::map<std::string, std::string> env{
        {"XDG_RUNTIME_DIR", dir.string()},
        {"PULSE_SERVER", "unix:" + (dir / "pulse" / "native").string()},
        {"HOME", dir.string()},
        {"XDG_CONFIG_HOME", (dir / "config").string()},
        {"PULSE_RUNTIME_PATH", (dir / "pulse").string()},
    };
    if (kind_ == ServerKind::PipeWire) {
        env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (dir / "bus").string();
        env["PIPEWIRE_RUNTIME_DIR"] = dir.string();
    } else {
        env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:";
    }
    return env;
}

e2e::RunResult SoundServer::Tool(const std::vector<std::string>& argv,
                                 std::chrono::milliseconds timeout) const {
    return e2e::Run(argv, clientEnv(), timeout);
}

std::unique_ptr<Recorder> Recorder::Start(const SoundServer& server, const std::string& sink,
                                          const std::filesystem::path& file, std::string* why) {
    auto recorder = std::unique_ptr<Recorder>(new Recorder);
    recorder->file_ = file;
    std::filesystem::remove(file);
    recorder->parec_ =
        Child::Spawn({"parec", "-d", sink + ".monitor", "--raw", "--format=s16le", "--channels=2",
                      "--rate=44100", "--latency-msec=20", file.string()},
                     server.clientEnv(), file.string() + ".log");
    if (!recorder->parec_) {
        *why = "parec could not be started";
        return nullptr;
    }
    // Recording has begun once the server lists it (an idle sink's monitor may send
    // nothing until something plays).
    if (!WaitFor(
            [&] {
                const auto r = server.Tool({"pactl", "list", "short", "source-outputs"}, 5s);
                return r.exitCode == 0 && !r.out.empty();
            },
            10s)) {
        *why = "parec never started recording";
        return nullptr;
    }
    return recorder;
}

std::optional<e2e::Capture> Recorder::Stop() {
    parec_->Stop(SIGINT, 5s);
    return e2e::LoadCapture(file_.string());
}

BusyCores::BusyCores() {
    const long cores = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
    for (long k = 0; k < cores; ++k) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            volatile unsigned long spin = 0;
            for (;;) spin = spin + 1;
        }
        if (pid > 0) pids_.push_back(pid);
    }
}

BusyCores::~BusyCores() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
}

void WriteTone(const std::filesystem::path& file, double seconds) {
    const auto frames = static_cast<std::uint32_t>(seconds * e2e::kRateHz);
    const std::uint32_t dataBytes = frames * e2e::kBytesPerFrame;
    std::ofstream out(file, std::ios::binary);
    const auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    u32(36 + dataBytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1); // PCM
    u16(2);
    u32(e2e::kRateHz);
    u32(e2e::kRateHz * e2e::kBytesPerFrame);
    u16(e2e::kBytesPerFrame);
    u16(16);
    out.write("data", 4);
    u32(dataBytes);
    for (std::uint32_t i = 0; i < frames; ++i) {
        const auto v = static_cast<std::int16_t>(
            std::lrint(7000 * std::sin(2 * M_PI * 880.0 * static_cast<double>(i) / e2e::kRateHz)));
        const std::int16_t frame[2] = {v, v};
        out.write(reinterpret_cast<const char*>(frame), sizeof frame);
    }
}

} // namespace server
