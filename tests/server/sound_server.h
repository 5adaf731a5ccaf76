// Real sound servers started privately for a test, each in a runtime folder of its own with
// null sinks, and what a test does with them: record a sink's monitor, play a peer beside
// the program, keep the cores busy.
#pragma once

#include "capture.h"
#include "session.h"

#include <sched.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace server {

using namespace std::chrono_literals;

// A child process started with posix_spawn, killed (group and all) with the object.
class Child {
public:
    // argv[0] is searched in PATH; output and errors go to logPath (or /dev/null).
    static std::unique_ptr<Child> Spawn(const std::vector<std::string>& argv,
                                        const std::map<std::string, std::string>& env,
                                        const std::filesystem::path& logPath = {});
    pid_t pid() const { return process_.pid(); }
    const std::string& name() const { return name_; } // argv[0]
    const std::filesystem::path& logPath() const { return logPath_; }
    bool Alive() { return process_.Alive(); }
    // Sends the signal, waits up to timeout; the exit code, 128 + signal, or -1 if it did
    // not end in time (it is then killed).
    int Stop(int signal, std::chrono::milliseconds timeout = 10s);

private:
    e2e::Process process_;
    std::string name_;
    std::filesystem::path logPath_;
};

enum class ServerKind { PulseAudio, PipeWire };

// A way to the server: which one, and the driver the program is told to use for it.
struct Route {
    const char* name;
    ServerKind kind;
    const char* driver; // SDL_AUDIODRIVER
};
inline void PrintTo(const Route& route, std::ostream* os) {
    *os << route.name;
}
// PulseAudio, PipeWire through its PulseAudio service, PipeWire directly.
inline constexpr Route kRoutes[] = {
    {"PulseAudio", ServerKind::PulseAudio, "pulseaudio"},
    {"PipeWireThroughPulse", ServerKind::PipeWire, "pulseaudio"},
    {"PipeWire", ServerKind::PipeWire, "pipewire"},
};

// Busy loops, one a core (or as many as asked), until the object goes: at normal priority (a
// loaded desktop), or in the idle class, which takes no time from any other thread and only
// keeps the cores awake.
class BusyCores {
public:
    enum class Priority { Normal, Idle };
    explicit BusyCores(Priority priority = Priority::Normal, int loops = 0);
    ~BusyCores();

private:
    std::vector<pid_t> pids_;
};

// This process, and all it starts from now on (the server, the program, the load, the peer),
// on the first two of the CPUs it may use: a two-core machine on any machine. The CPUs it had
// come back with the object.
class OnTwoCores {
public:
    // nullptr, with the reason, where fewer than two CPUs are there to take.
    static std::unique_ptr<OnTwoCores> Pin(std::string* why);
    ~OnTwoCores();
    OnTwoCores(const OnTwoCores&) = delete;
    OnTwoCores& operator=(const OnTwoCores&) = delete;

    // The load of a build run with -j15 on a two-core laptop.
    static constexpr int kLoadLoops = 30;

private:
    OnTwoCores() = default;
    cpu_set_t before_{};
};

class SoundServer {
public:
    // Starts the server with `sinks` null sinks at 44100 Hz (PipeWire: its own null sink,
    // plus more through its PulseAudio service); nullptr with the reason in *why.
    static std::unique_ptr<SoundServer> Start(ServerKind kind, int sinks, std::string* why);
    ~SoundServer();

    ServerKind kind() const { return kind_; }
    // What a client needs to reach this server and no other.
    std::map<std::string, std::string> clientEnv() const;
    // The null sinks' names, in the server's order.
    const std::vector<std::string>& sinks() const { return sinks_; }
    // Runs a client tool (pactl, pw-dump, ...) against the server.
    e2e::RunResult Tool(const std::vector<std::string>& argv,
                        std::chrono::milliseconds timeout = 10s) const;
    // Unloads the null sink of that name (as unplugging a card would take it away) and
    // waits until the server no longer lists it; false if it stayed.
    bool RemoveSink(const std::string& sink);
    // Kills every daemon of the server at once.
    void Kill();
    // Stops (SIGSTOP) or resumes the daemon that plays: a server that hangs with its clients
    // connected. False if it could not be signalled.
    bool Hang(bool hang);
    // Starts the daemons (and sinks) again, in the same runtime folder.
    bool Restart(std::string* why);
    // Lets the cores idle again, as on a user's machine: for a measure of CPU time, which
    // the busy loops would change (a wake-up from idle costs more than one that preempts).
    void LetCoresIdle() { awake_.reset(); }

private:
    SoundServer() = default;
    // The daemons and sinks, once all run and the first sink plays.
    bool Launch(std::string* why);
    bool StartDaemons(std::string* why);
    bool SinkPlays(std::string* why);
    bool WaitForPulseSocket(std::string* why);
    bool AllDaemonsAlive(std::string* why);
    ServerKind kind_ = ServerKind::PulseAudio;
    std::unique_ptr<e2e::TempDir> runtime_;
    std::vector<std::unique_ptr<Child>> daemons_; // started first to last
    int sinkCount_ = 1;
    std::vector<std::string> sinks_;
    // On a virtual machine an idle core wakes late: timers fired up to 3.5 ms late on a quiet
    // machine here against 0.2 ms with its cores kept awake, and every client of a server at
    // a short quantum broke dozens of times a second (the server's own players as much as
    // ours). Kept awake, the machine's wake-up is out of what the tests hear.
    std::unique_ptr<BusyCores> awake_;
};

// parec on a sink's monitor into a raw file (16-bit stereo at 44100 Hz).
class Recorder {
public:
    static std::unique_ptr<Recorder> Start(const SoundServer& server, const std::string& sink,
                                           const std::filesystem::path& file, std::string* why);
    // Waits until the monitor has sent `span` of sound (silence included): a sink that was
    // idle sends nothing until it plays. False if it did not in 10 s.
    bool WaitForData(std::chrono::milliseconds span);
    // SIGINT so that it writes what it holds, then the recording.
    std::optional<e2e::Capture> Stop();

private:
    std::unique_ptr<Child> parec_;
    std::filesystem::path file_;
};

// A WAV file (16-bit stereo 44100 Hz) of an 880 Hz sine at peak 7000, as the program plays
// (0: silence).
void WriteTone(const std::filesystem::path& file, double seconds, int amplitude = 7000);

} // namespace server
