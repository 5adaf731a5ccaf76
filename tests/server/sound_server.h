// Real sound servers started privately for a test, each in a runtime folder of its own with
// null sinks, and what a test does with them: record a sink's monitor, play a peer beside
// the program, keep the cores busy.
#pragma once

#include "capture.h"
#include "session.h"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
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
    bool Alive() { return process_.Alive(); }
    // Sends the signal, waits up to timeout; the exit code, 128 + signal, or -1 if it did
    // not end in time (it is then killed).
    int Stop(int signal, std::chrono::milliseconds timeout = 10s);

private:
    e2e::Process process_;
};

enum class ServerKind { PulseAudio, PipeWire };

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
    // Kills every daemon of the server at once.
    void Kill();
    // Starts the daemons again, in the same runtime folder (a PulseAudio server only).
    bool Restart(std::string* why);

private:
    SoundServer() = default;
    bool WaitForPulseSocket(std::string* why);
    ServerKind kind_ = ServerKind::PulseAudio;
    std::unique_ptr<e2e::TempDir> runtime_;
    std::vector<std::unique_ptr<Child>> daemons_; // started first to last
    std::vector<std::string> pulseArgv_;
    std::vector<std::string> sinks_;
};

// parec on a sink's monitor into a raw file (16-bit stereo at 44100 Hz).
class Recorder {
public:
    static std::unique_ptr<Recorder> Start(const SoundServer& server, const std::string& sink,
                                           const std::filesystem::path& file, std::string* why);
    // SIGINT so that it writes what it holds, then the recording.
    std::optional<e2e::Capture> Stop();

private:
    std::unique_ptr<Child> parec_;
    std::filesystem::path file_;
};

// Two busy loops at normal priority, one a core, until the object goes.
class BusyCores {
public:
    BusyCores();
    ~BusyCores();

private:
    std::vector<pid_t> pids_;
};

// A WAV file (16-bit stereo 44100 Hz) of an 880 Hz sine at peak 7000, as the program plays.
void WriteTone(const std::filesystem::path& file, double seconds);

} // namespace server
