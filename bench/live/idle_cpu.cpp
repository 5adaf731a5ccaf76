// The cost of waiting: the whole program's CPU time while it plays silence with the window
// idle, beside the server's own player of silence at the same buffer, on the same private server.
//
// Klavetta runs on a fresh Xvfb, on SDL's dummy driver and on private PulseAudio and PipeWire
// servers; once its log names the output, it is measured over a window of 10 s, and ends. On
// a server, the server's own player of silence at Klavetta's logged buffer is measured next,
// alone too (two streams on one sink change each other's requests): paplay of /dev/zero (raw,
// 16-bit stereo at 44100 Hz) on the PulseAudio routes, pw-play of a silent file on PipeWire
// directly. Klavetta is measured once its window has been left alone for 11 s: the log holds
// the focus, and its caret blinks (a repaint twice a second, about 0.15 % of a core here)
// for 10 s after the focus came in, then rests. Three such pairs, one after the other, so that the
// machine's changing speed weighs on both alike; the figure is the pair with the median ratio.
// Measured per thread: run time in ns (/proc/PID/task/TID/schedstat; the clock ticks of
// /proc/PID/stat are 0.1 % of a core over 10 s, too coarse for figures near 1 %) and wake-ups
// (voluntary context switches).
#include "program_on_server.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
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
constexpr int kWindows = 3;

// Run time in seconds and wake-ups of one thread; negative run time when it cannot be read.
struct ThreadUse {
    double cpuSeconds = -1;
    long wakeUps = 0;
};

ThreadUse UseOf(const std::filesystem::path& task) {
    ThreadUse use;
    std::ifstream schedstat(task / "schedstat");
    long long runNs = 0;
    if (schedstat >> runNs) use.cpuSeconds = double(runNs) / 1e9;
    // How often the thread went to sleep: its voluntary context switches.
    std::ifstream status(task / "status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            use.wakeUps = std::stol(line.substr(line.find(':') + 1));
    return use;
}

// Each thread's name and use.
std::map<std::string, ThreadUse> Threads(pid_t pid) {
    std::map<std::string, ThreadUse> threads;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream commFile(task.path() / "comm");
        std::string comm;
        std::getline(commFile, comm);
        threads[comm + "/" + task.path().filename().string()] = UseOf(task.path());
    }
    return threads;
}

// One process over one window: percent of a core, and the threads that ran, with their share
// and wake-ups a second.
struct WindowUse {
    double percent = -1;
    std::string threads;
};

WindowUse Between(const std::map<std::string, ThreadUse>& before,
                  const std::map<std::string, ThreadUse>& after, double seconds) {
    WindowUse use{0, ""};
    for (const auto& [name, now] : after) {
        if (now.cpuSeconds < 0) continue;
        const auto was = before.find(name);
        const ThreadUse then = was == before.end() ? ThreadUse{0, 0} : was->second;
        const double used = now.cpuSeconds - std::max(0.0, then.cpuSeconds);
        use.percent += 100.0 * used / seconds;
        const double wakes = double(now.wakeUps - then.wakeUps) / seconds;
        if (used < 0.0005 * seconds && wakes < 1) continue;
        char part[160];
        std::snprintf(part, sizeof part, "%s%s %.2f %% %.0f/s", use.threads.empty() ? "" : ", ",
                      name.substr(0, name.find('/')).c_str(), 100.0 * used / seconds, wakes);
        use.threads += part;
    }
    if (after.empty()) use.percent = -1;
    return use;
}

// One process over one window, left alone meanwhile.
WindowUse Measure(pid_t pid) {
    const auto before = Threads(pid);
    const auto started = Clock::now();
    std::this_thread::sleep_for(kSpan);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    return Between(before, Threads(pid), seconds);
}

// The window whose figure (or ratio, with a peer) is the median of all.
std::size_t MedianWindow(const std::vector<double>& figures) {
    std::vector<std::size_t> order(figures.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::size_t x, std::size_t y) { return figures[x] < figures[y]; });
    return order[order.size() / 2];
}

std::string Figures(const std::vector<double>& figures, const char* format) {
    std::string text;
    for (double f : figures) {
        char part[32];
        std::snprintf(part, sizeof part, format, f);
        text += (text.empty() ? "" : ", ") + std::string(part);
    }
    return text;
}

// Klavetta idle on the display with that audio environment, its log naming the output; its
// buffer in *bufferMs. Null with the reason in *why.
struct Running {
    std::unique_ptr<e2e::VirtualDisplay> display;
    std::unique_ptr<e2e::TempDir> dir;
    std::unique_ptr<e2e::Program> program;
};

std::optional<Running> StartKlavetta(const std::map<std::string, std::string>& audioEnv,
                                     int* bufferMs, std::string* why) {
    Running run;
    run.display = e2e::VirtualDisplay::Start(why);
    if (!run.display) {
        *why = "skipped: " + *why;
        return std::nullopt;
    }
    run.dir = std::make_unique<e2e::TempDir>("idle-cpu");
    run.program = e2e::Program::Start(*run.display,
                                      {run.dir->path() / "klavetta.log", {}, audioEnv, {}, {}}, why);
    const auto focused = Clock::now(); // Start gives the window the focus
    if (!run.program) {
        *why = "failed: " + *why;
        return std::nullopt;
    }
    std::optional<std::string> log;
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
        log = run.program->CopyLog();
        if (log && log->find("output: ") != std::string::npos) break;
        std::this_thread::sleep_for(200ms);
    }
    static const std::regex bufferLine("([0-9]+) ms buffer");
    std::smatch m;
    if (!log || !std::regex_search(*log, m, bufferLine)) {
        *why = "failed: no buffer line";
        return std::nullopt;
    }
    *bufferMs = std::stoi(m[1]);
    std::this_thread::sleep_until(std::max(Clock::now() + 1s, focused + 11s)); // the caret rests
    return run;
}

std::string OnServer(ServerKind kind, const char* driver) {
    std::string why;
    auto srv = server::SoundServer::Start(kind, 1, &why);
    if (!srv) return "skipped: " + why;
    srv->LetCoresIdle();
    auto env = srv->clientEnv();
    env["SDL_AUDIODRIVER"] = driver;
    const bool inGraph = std::string(driver) == "pipewire";
    e2e::TempDir peerDir("idle-cpu-peer");
    const auto silence = peerDir.path() / "silence.wav";
    if (inGraph) server::WriteTone(silence, 20 + kSpan.count(), 0);
    std::vector<WindowUse> ours, theirs;
    std::vector<std::string> peer;
    for (int w = 0; w < kWindows; ++w) {
        int bufferMs = 0;
        auto program = StartKlavetta(env, &bufferMs, &why);
        if (!program) return why;
        ours.push_back(Measure(program->program->pid()));
        program->program->Terminate(20s);
        // The server's own player: pw-play of a silent file in the graph, paplay of /dev/zero
        // through the PulseAudio service.
        const std::string latency = std::to_string(bufferMs);
        peer = inGraph ? std::vector<std::string>{"pw-play", "--latency=" + latency + "ms",
                                                  silence.string()}
                       : std::vector<std::string>{"paplay",         "--raw",
                                                  "--format=s16le", "--channels=2",
                                                  "--rate=44100",   "--latency-msec=" + latency,
                                                  "/dev/zero"};
        auto player = server::Child::Spawn(peer, srv->clientEnv());
        if (!player) return "failed: " + peer[0] + " could not be started";
        std::this_thread::sleep_for(1s);
        theirs.push_back(Measure(player->pid()));
        player->Stop(SIGTERM);
    }
    std::vector<double> mine, peers, ratios;
    for (int w = 0; w < kWindows; ++w) {
        mine.push_back(ours[w].percent);
        peers.push_back(theirs[w].percent);
        ratios.push_back(peers.back() > 0 ? mine.back() / peers.back() : 0.0);
    }
    const std::size_t m = MedianWindow(ratios);
    const std::string peerName = peer[0] + " " + peer[inGraph ? 1 : 5];
    char text[320];
    std::snprintf(text, sizeof text,
                  "klavetta %.2f %% of a core, %s %.2f %%, ratio %.2f (the median of %d pairs "
                  "of windows of %d s, one after the other; ratios %s)",
                  mine[m], peerName.c_str(), peers[m], ratios[m], kWindows, int(kSpan.count()),
                  Figures(ratios, "%.2f").c_str());
    return text + std::string("\n  klavetta's threads (wake-ups a second): ") + ours[m].threads +
           "\n  " + peer[0] + "'s: " + theirs[m].threads;
}

} // namespace

// With no argument every route; with some, those named: dummy, pulseaudio, pipewire-pulse,
// pipewire.
int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> only(argv + 1, argv + argc);
    const auto wanted = [&](const char* route) {
        return only.empty() || std::find(only.begin(), only.end(), route) != only.end();
    };
    std::cout << "Idle CPU: the whole program playing silence, the window idle\n";
    int bufferMs = 0;
    std::string why;
    if (!wanted("dummy")) {
    } else if (std::cout << "dummy driver: ";
               auto ours = StartKlavetta({{"SDL_AUDIODRIVER", "dummy"}}, &bufferMs, &why)) {
        std::vector<WindowUse> uses;
        for (int w = 0; w < kWindows; ++w) uses.push_back(Measure(ours->program->pid()));
        ours->program->Terminate(20s);
        std::vector<double> mine;
        for (const WindowUse& use : uses) mine.push_back(use.percent);
        const std::size_t m = MedianWindow(mine);
        std::printf("klavetta %.2f %% of a core (buffer %d ms; the median of %d windows of %d s: "
                    "%s)\n  its threads: %s\n",
                    mine[m], bufferMs, kWindows, int(kSpan.count()), Figures(mine, "%.2f").c_str(),
                    uses[m].threads.c_str());
    } else {
        std::cout << why << "\n";
    }
    std::cout.flush();
    if (wanted("pulseaudio"))
        std::cout << "PulseAudio: " << OnServer(ServerKind::PulseAudio, "pulseaudio") << std::endl;
    if (wanted("pipewire-pulse"))
        std::cout << "PipeWire through pulse: " << OnServer(ServerKind::PipeWire, "pulseaudio")
                  << std::endl;
    if (wanted("pipewire"))
        std::cout << "PipeWire direct: " << OnServer(ServerKind::PipeWire, "pipewire") << std::endl;
    return 0;
}
