// The cost of waiting: the whole program's CPU time while it plays silence with the window
// idle, beside the server's own player of silence at the same buffer, on the same private server.
//
// Klavetta runs on a fresh Xvfb, on SDL's dummy driver and on private PulseAudio and PipeWire
// servers; once its log names the output, its utime + stime (/proc/PID/stat) are read 10 s
// apart. On each server the server's own player at Klavetta's logged buffer is measured the
// same way, in the same run, after Klavetta ends: paplay of /dev/zero (raw, 16-bit stereo at
// 44100 Hz) on the PulseAudio routes, pw-play of a silent file on PipeWire directly.
#include "program_on_server.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using server::ServerKind;

constexpr auto kSpan = 10s;

// utime + stime in seconds from a stat file (a process's or a thread's); negative when it
// cannot be read.
double CpuSecondsOf(const std::string& statPath) {
    std::ifstream in(statPath);
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int k = 3; fields >> field; ++k) {
        if (k == 14) utime = std::stol(field);
        if (k == 15) {
            stime = std::stol(field);
            break;
        }
    }
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

double CpuSeconds(pid_t pid) {
    return CpuSecondsOf("/proc/" + std::to_string(pid) + "/stat");
}

// How often a thread (or process) went to sleep: voluntary context switches, from its
// status file; negative when it cannot be read.
long WakeUpsOf(const std::filesystem::path& statusPath) {
    std::ifstream in(statusPath);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            return std::stol(line.substr(line.find(':') + 1));
    return -1;
}

struct ThreadUse {
    double cpuSeconds = 0;
    long wakeUps = 0;
};

// Each thread's name, CPU seconds and wake-ups.
std::map<std::string, ThreadUse> Threads(pid_t pid) {
    std::map<std::string, ThreadUse> threads;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream commFile(task.path() / "comm");
        std::string comm;
        std::getline(commFile, comm);
        threads[comm + "/" + task.path().filename().string()] = {
            CpuSecondsOf((task.path() / "stat").string()), WakeUpsOf(task.path() / "status")};
    }
    return threads;
}

// Percent of a core over the span, the process left alone meanwhile; the threads that took
// any time or woke, in *threads, with their wake-ups a second.
double CorePercent(pid_t pid, std::string* threads = nullptr) {
    const double before = CpuSeconds(pid);
    const auto threadsBefore = Threads(pid);
    const auto started = Clock::now();
    std::this_thread::sleep_for(kSpan);
    const double after = CpuSeconds(pid);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (threads) {
        for (const auto& [name, use] : Threads(pid)) {
            const auto was = threadsBefore.find(name);
            const ThreadUse then = was == threadsBefore.end() ? ThreadUse{} : was->second;
            const double used = use.cpuSeconds - then.cpuSeconds;
            const double wakes = double(use.wakeUps - then.wakeUps) / seconds;
            if (used <= 0 && wakes < 1) continue;
            char part[128];
            std::snprintf(part, sizeof part, "%s%s %.2f %% %.0f/s", threads->empty() ? "" : ", ",
                          name.substr(0, name.find('/')).c_str(), 100.0 * used / seconds, wakes);
            *threads += part;
        }
    }
    if (before < 0 || after < 0) return -1;
    return 100.0 * (after - before) / seconds;
}

// Klavetta idle on the display with that audio environment: its percent, and its buffer.
std::string Klavetta(const std::map<std::string, std::string>& audioEnv, int* bufferMs,
                     double* percent, std::string* threads) {
    std::string why;
    auto display = e2e::VirtualDisplay::Start(&why);
    if (!display) return "skipped: " + why;
    e2e::TempDir dir("idle-cpu");
    auto program = e2e::Program::Start(*display, {dir.path() / "klavetta.log", {}, audioEnv, {}},
                                       &why);
    if (!program) return "failed: " + why;
    std::optional<std::string> log;
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
        log = program->CopyLog();
        if (log && log->find("output: ") != std::string::npos) break;
        std::this_thread::sleep_for(200ms);
    }
    static const std::regex bufferLine("([0-9]+) ms buffer");
    std::smatch m;
    if (!log || !std::regex_search(*log, m, bufferLine)) return "failed: no buffer line";
    *bufferMs = std::stoi(m[1]);
    std::this_thread::sleep_for(1s); // start-up done
    *percent = CorePercent(program->pid(), threads);
    program->Terminate(20s);
    return "";
}

std::string OnServer(ServerKind kind, const char* driver) {
    std::string why;
    auto srv = server::SoundServer::Start(kind, 1, &why);
    if (!srv) return "skipped: " + why;
    auto env = srv->clientEnv();
    env["SDL_AUDIODRIVER"] = driver;
    int bufferMs = 0;
    double ours = 0;
    std::string threads;
    if (auto failed = Klavetta(env, &bufferMs, &ours, &threads); !failed.empty()) return failed;
    // The server's own player: pw-play of a silent file in the graph, paplay of /dev/zero
    // through the PulseAudio service.
    const bool inGraph = std::string(driver) == "pipewire";
    e2e::TempDir peerDir("idle-cpu-peer");
    const auto silence = peerDir.path() / "silence.wav";
    if (inGraph) server::WriteTone(silence, 20 + kSpan.count(), 0);
    const std::string latency = std::to_string(bufferMs);
    const std::vector<std::string> peer =
        inGraph ? std::vector<std::string>{"pw-play", "--latency=" + latency + "ms",
                                           silence.string()}
                : std::vector<std::string>{"paplay", "--raw", "--format=s16le", "--channels=2",
                                           "--rate=44100", "--latency-msec=" + latency,
                                           "/dev/zero"};
    auto player = server::Child::Spawn(peer, srv->clientEnv());
    if (!player) return "failed: " + peer[0] + " could not be started";
    std::this_thread::sleep_for(1s);
    std::string theirThreads;
    const double theirs = CorePercent(player->pid(), &theirThreads);
    const std::string peerName = peer[0] + (inGraph ? " --latency=" + latency + "ms"
                                                    : " --latency-msec=" + latency);
    char text[240];
    std::snprintf(text, sizeof text, "klavetta %.2f %% of a core, %s %.2f %%, ratio %.2f", ours,
                  peerName.c_str(), theirs, theirs > 0 ? ours / theirs : 0.0);
    return text + std::string("\n  klavetta's threads (a clock tick is 0.1 %; wake-ups): ") +
           threads + "\n  " + peer[0] + "'s: " + theirThreads;
}

} // namespace

int main() {
    ::signal(SIGPIPE, SIG_IGN);
    std::cout << "Idle CPU: the whole program playing silence, the window idle, over 10 s\n";
    int bufferMs = 0;
    double dummy = 0;
    std::string threads;
    const std::string failed =
        Klavetta({{"SDL_AUDIODRIVER", "dummy"}}, &bufferMs, &dummy, &threads);
    std::cout << "dummy driver: ";
    if (failed.empty())
        std::printf("klavetta %.2f %% of a core (buffer %d ms)\n  its threads: %s\n", dummy,
                    bufferMs, threads.c_str());
    else
        std::cout << failed << "\n";
    std::cout.flush();
    std::cout << "PulseAudio: " << OnServer(ServerKind::PulseAudio, "pulseaudio") << std::endl;
    std::cout << "PipeWire through pulse: " << OnServer(ServerKind::PipeWire, "pulseaudio")
              << std::endl;
    std::cout << "PipeWire direct: " << OnServer(ServerKind::PipeWire, "pipewire") << std::endl;
    return 0;
}
