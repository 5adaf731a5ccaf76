#include "sound_server.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

namespace server {
namespace {

// The conditions here mostly run a client tool (pactl): every 20 ms is often enough.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    return e2e::WaitForCondition(condition, timeout, 20ms);
}

// The last lines of a daemon's log, on one line ("nothing" when it wrote none).
std::string LastLines(const std::filesystem::path& log, std::size_t count) {
    std::istringstream in(e2e::ReadText(log));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    if (lines.empty()) return "nothing";
    std::string last;
    for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i)
        last += (last.empty() ? "" : " | ") + lines[i];
    return last;
}

// The session manager's settings for a private server, beside its defaults (the files of
// its .lua.d folders run in the order of their names: ours after the defaults' settings,
// 50-, and before the 90- that starts what they enable):
// - no Bluetooth: its monitor waits for a seat from logind, and where no logind runs
//   (/run/systemd/seats missing: a container, a minimal system) that fails with "failed to
//   start systemd logind monitor" and wireplumber quits at start;
// - no sound cards or cameras: the server plays on its null sinks only, and never takes a
//   card of the machine's from the desktop's own server.
void WriteSessionManagerConfig(const std::filesystem::path& configHome) {
    const auto dir = configHome / "wireplumber";
    std::filesystem::create_directories(dir / "bluetooth.lua.d");
    std::filesystem::create_directories(dir / "main.lua.d");
    std::ofstream(dir / "bluetooth.lua.d" / "51-klavetta-test.lua")
        << "bluez_monitor.enabled = false\n";
    std::ofstream(dir / "main.lua.d" / "51-klavetta-test.lua")
        << "alsa_monitor.enabled = false\nv4l2_monitor.enabled = false\n"
           "libcamera_monitor.enabled = false\n";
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
    child->name_ = argv[0];
    child->logPath_ = logPath;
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
    server->sinkCount_ = sinks;
    server->runtime_ = std::make_unique<e2e::TempDir>("server");
    std::filesystem::permissions(server->runtime_->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    server->awake_ = std::make_unique<BusyCores>(BusyCores::Priority::Idle);
    if (!server->Launch(why)) return nullptr;
    return server;
}

bool SoundServer::Launch(std::string* why) {
    return StartDaemons(why) && AllDaemonsAlive(why) && SinkPlays(why);
}

bool SoundServer::StartDaemons(std::string* why) {
    SoundServer* server = this;
    const int sinks = sinkCount_;
    const ServerKind kind = kind_;
    sinks_.clear();
    const auto& dir = runtime_->path();
    const auto env = clientEnv();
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
        auto daemon = Child::Spawn(argv, env, dir / "pulseaudio.log");
        if (!daemon) {
            *why = "pulseaudio could not be started (is it installed?)";
            return false;
        }
        server->daemons_.push_back(std::move(daemon));
        return server->WaitForPulseSocket(why);
    }

    // PipeWire: a session bus, the daemon, its session manager and its PulseAudio service
    // (which makes the null sink auto_null while there is no other).
    WriteSessionManagerConfig(dir / "config");
    auto bus = Child::Spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile",
                             "--address=unix:path=" + (dir / "bus").string()},
                            env, dir / "dbus.log");
    if (!bus || !WaitFor([&] { return std::filesystem::exists(dir / "bus"); }, 10s)) {
        *why = "dbus-daemon could not be started (is it installed?)";
        return false;
    }
    server->daemons_.push_back(std::move(bus));
    for (const char* program : {"pipewire", "wireplumber", "pipewire-pulse"}) {
        auto daemon = Child::Spawn({program}, env, dir / (std::string(program) + ".log"));
        if (!daemon) {
            *why = std::string(program) + " could not be started (is it installed?)";
            return false;
        }
        server->daemons_.push_back(std::move(daemon));
        if (std::string(program) == "pipewire" &&
            !WaitFor([&] { return std::filesystem::exists(dir / "pipewire-0"); }, 10s)) {
            *why = "pipewire made no socket";
            return false;
        }
    }
    if (!server->WaitForPulseSocket(why)) return false;
    // The PulseAudio service makes its null sink once it finds no other.
    if (!WaitFor(
            [&] {
                const auto r = server->Tool({"pactl", "list", "short", "sinks"});
                return r.exitCode == 0 && r.out.find("auto_null") != std::string::npos;
            },
            15s)) {
        *why = "pipewire-pulse made no null sink";
        return false;
    }
    // A stream made before the session manager has chosen a default sink fails to link
    // ("Input/Output error"): the server is ready once it names one.
    // A daemon that ended (the session manager, say) ends the wait: true only when the sink
    // is the default and every daemon runs, with the reason of the one that ended in *why.
    const auto defaultIs = [&](const std::string& sink) {
        std::string ended;
        return WaitFor(
                   [&] {
                       if (!server->AllDaemonsAlive(&ended)) return true;
                       const auto r = server->Tool({"pactl", "get-default-sink"});
                       return r.exitCode == 0 && r.out.find(sink) != std::string::npos;
                   },
                   15s) &&
               server->AllDaemonsAlive(why);
    };
    // Until then the session manager has not made the metadata that holds the default
    // either, and a default set before it is lost ("the server kept another default sink"
    // on a loaded machine).
    if (!defaultIs("auto_null")) {
        if (server->AllDaemonsAlive(why)) *why = "wireplumber chose no default sink";
        return false;
    }
    if (sinks == 1) {
        server->sinks_.push_back("auto_null");
        return true;
    }
    // Sinks of our own, in one group, so that one driver runs them all: two drivers side by
    // side on two cores would each break the other's timing.
    for (int k = 0; k < sinks; ++k) {
        const std::string name = "klavetta_sink" + std::to_string(k + 1);
        const auto loaded = server->Tool(
            {"pactl", "load-module", "module-null-sink", "sink_name=" + name, "rate=44100",
             "sink_properties=node.group=klavetta-test device.description=Null-Output-" +
                 std::to_string(k + 1)});
        if (loaded.exitCode != 0) {
            *why = "the server made no null sink " + name + ": " + loaded.err;
            return false;
        }
        server->sinks_.push_back(name);
    }
    const auto set = server->Tool({"pactl", "set-default-sink", server->sinks_[0]});
    if (set.exitCode != 0 || !defaultIs(server->sinks_[0])) {
        if (server->AllDaemonsAlive(why))
            *why = "the server kept another default sink than " + server->sinks_[0] + " " + set.err;
        return false;
    }
    return true;
}

// The PulseAudio service answers, and names a default sink, without the session manager
// (it links nothing then, and no stream ever plays): every daemon must still run.
bool SoundServer::AllDaemonsAlive(std::string* why) {
    for (const auto& d : daemons_) {
        if (d->Alive()) continue;
        *why = d->name() + " ended at start, saying: " + LastLines(d->logPath(), 3);
        return false;
    }
    return true;
}

// A server that takes streams and never plays them (no session manager to link them, a
// graph that no driver runs) plays nothing for anyone: its own recorder hears nothing from
// the first sink's monitor, which sends silence as soon as the sink plays.
bool SoundServer::SinkPlays(std::string* why) {
    const auto probe = runtime_->path() / "probe.raw";
    auto recorder = Recorder::Start(*this, sinks_[0], probe, why);
    if (!recorder) return false;
    const bool plays = recorder->WaitForData(100ms);
    recorder->Stop();
    std::filesystem::remove(probe);
    if (!plays)
        *why = "the server takes streams but plays none: its own recorder got nothing from " +
               sinks_[0] + "'s monitor in 10 s";
    return plays && AllDaemonsAlive(why);
}

bool SoundServer::WaitForPulseSocket(std::string* why) {
    const bool up = WaitFor(
        [&] {
            for (auto& d : daemons_)
                if (!d->Alive()) return true;
            return Tool({"pactl", "info"}, 5s).exitCode == 0;
        },
        20s);
    if (!AllDaemonsAlive(why)) return false;
    if (!up) *why = "the sound server's PulseAudio socket never answered";
    return up;
}

bool SoundServer::RemoveSink(const std::string& sink) {
    const auto modules = Tool({"pactl", "list", "short", "modules"});
    if (modules.exitCode != 0) return false;
    std::istringstream lines(modules.out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find("sink_name=" + sink + " ") == std::string::npos &&
            line.find("sink_name=" + sink + "\t") == std::string::npos)
            continue;
        if (Tool({"pactl", "unload-module", line.substr(0, line.find_first_of(" \t"))}).exitCode !=
            0)
            return false;
        return WaitFor(
            [&] {
                const auto r = Tool({"pactl", "list", "short", "sinks"});
                return r.exitCode == 0 && r.out.find(sink + "\t") == std::string::npos;
            },
            5s);
    }
    return false;
}

SoundServer::~SoundServer() {
    // Last started first: the services before what they depend on.
    while (!daemons_.empty()) {
        daemons_.back()->Stop(SIGTERM, 3s);
        daemons_.pop_back();
    }
}

bool SoundServer::Hang(bool hang) {
    // PulseAudio itself, or PipeWire's daemon (after the session bus).
    const std::size_t player = kind_ == ServerKind::PulseAudio ? 0 : 1;
    if (daemons_.size() <= player) return false;
    return ::kill(daemons_[player]->pid(), hang ? SIGSTOP : SIGCONT) == 0;
}

void SoundServer::Kill() {
    for (auto& d : daemons_) d->Stop(SIGKILL, 3s);
}

bool SoundServer::Restart(std::string* why) {
    Kill();
    daemons_.clear();
    for (const char* socket : {"pulse/native", "pipewire-0", "pipewire-0.lock", "bus"})
        std::filesystem::remove(runtime_->path() / socket);
    return Launch(why);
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
    // A recorder asking for a short latency has the server wake for it every few ms, and on
    // a virtual machine that alone broke a PipeWire graph now and then; 200 ms costs only
    // the last 200 ms before Stop, after the sound.
    recorder->parec_ =
        Child::Spawn({"parec", "-d", sink + ".monitor", "--raw", "--format=s16le", "--channels=2",
                      "--rate=44100", "--latency-msec=200", file.string()},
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

bool Recorder::WaitForData(std::chrono::milliseconds span) {
    const auto bytes = static_cast<std::uintmax_t>(e2e::Frames(static_cast<double>(span.count())) *
                                                   e2e::kBytesPerFrame);
    return WaitFor(
        [&] {
            std::error_code error;
            const auto size = std::filesystem::file_size(file_, error);
            return !error && size >= bytes;
        },
        10s);
}

std::optional<e2e::Capture> Recorder::Stop() {
    parec_->Stop(SIGINT, 5s);
    return e2e::LoadCapture(file_.string());
}

BusyCores::BusyCores(Priority priority, int loops) {
    const long count = loops > 0 ? loops : std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
    for (long k = 0; k < count; ++k) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Never outlives the test, however it ends.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() == 1) ::_exit(0);
            if (priority == Priority::Idle) {
                const sched_param none{};
                if (::sched_setscheduler(0, SCHED_IDLE, &none) != 0) ::_exit(0);
            }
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

std::unique_ptr<OnTwoCores> OnTwoCores::Pin(std::string* why) {
    std::unique_ptr<OnTwoCores> pinned(new OnTwoCores);
    if (::sched_getaffinity(0, sizeof pinned->before_, &pinned->before_) != 0) {
        *why = std::string("the CPUs this test may use are not known: ") + std::strerror(errno);
        return nullptr;
    }
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&two) < 2; ++cpu)
        if (CPU_ISSET(cpu, &pinned->before_)) CPU_SET(cpu, &two);
    if (CPU_COUNT(&two) < 2) {
        *why = "this test may use one CPU only: no two to pin to";
        return nullptr;
    }
    if (::sched_setaffinity(0, sizeof two, &two) != 0) {
        *why = std::string("could not pin the test to two CPUs: ") + std::strerror(errno);
        return nullptr;
    }
    return pinned;
}

OnTwoCores::~OnTwoCores() {
    ::sched_setaffinity(0, sizeof before_, &before_);
}

void WriteTone(const std::filesystem::path& file, double seconds, int amplitude) {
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
        const auto v = static_cast<std::int16_t>(std::lrint(
            amplitude * std::sin(2 * M_PI * 880.0 * static_cast<double>(i) / e2e::kRateHz)));
        const std::int16_t frame[2] = {v, v};
        out.write(reinterpret_cast<const char*>(frame), sizeof frame);
    }
}

} // namespace server
