// The shortest buffer, per route, as a user finds it and then plays at it on a busy machine,
// beside the server's own player at the same length.
//
// On a private server with two null sinks (PulseAudio; PipeWire through its PulseAudio service;
// PipeWire directly) `klavetta --find-minbuf` runs first on the quiet machine, and its floor is
// read from its JSON. Then the program starts in its window on Xvfb, "-" steps down from the
// logged start-up buffer to that floor, and each round: every core busy, both sinks' monitors
// recorded, the peer (paplay on the pulse routes, pw-play directly) playing a 7.5 s 880 Hz tone
// on the second sink at the floor, La held 6.5 s on the first. Breaks (jumps and gaps) are
// counted over 6 s from each tone's start and summed over the rounds.
//
// `taskset -c 0,1 build/bench/floor_under_load` measures a two-core machine: the server, the
// program, the load and the peer all inherit the pinning.
//
// Usage: floor_under_load [route] [--rounds N]; route is PulseAudio, PipeWireThroughPulse or
// PipeWire (all when left out).
#include "figures.h"
#include "program_on_server.h"

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <regex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using server::Route;

constexpr int kDefaultRounds = 2;

// A number field of the JSON object klavetta printed; unset for null.
std::optional<int> Field(const std::string& json, const std::string& key) {
    const std::regex re("\"" + key + "\": (-?[0-9]+)");
    std::smatch m;
    if (!std::regex_search(json, m, re)) return std::nullopt;
    return std::stoi(m[1]);
}

// The last line of what a tool said, for a one-line reason.
std::string LastLine(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const auto at = text.rfind('\n');
    return at == std::string::npos ? text : text.substr(at + 1);
}

struct Floor {
    int shortestMs = 0;
    std::optional<int> firstFailingMs;
    int libraryShortestMs = 0;
};

std::optional<Floor> FindFloor(const server::SoundServer& srv, const Route& route,
                               std::string* why) {
    auto env = srv.clientEnv();
    env["SDL_AUDIODRIVER"] = route.driver;
    const auto run =
        e2e::Run({e2e::BuiltPrograms().klavetta, "--find-minbuf", "--json", "--step-seconds", "1"},
                 env, 330s);
    const auto shortest = Field(run.out, "shortest_ms");
    if (run.exitCode != 0 || !shortest) {
        *why = "--find-minbuf found no floor (exit " + std::to_string(run.exitCode) +
               "): " + LastLine(run.err.empty() ? run.out : run.err);
        return std::nullopt;
    }
    return Floor{*shortest, Field(run.out, "first_failing_ms"),
                 Field(run.out, "library_shortest_ms").value_or(0)};
}

// Breaks in the held part of one recording: 6 s from the tone's start.
std::optional<listening::Breaks> HeldBreaks(const e2e::Capture& capture, std::string* why) {
    const listening::Channel x(capture.left);
    const auto span = listening::SpanAbove(x, 200);
    if (!span) {
        *why = "was not heard";
        return std::nullopt;
    }
    const std::size_t from = span->begin + 1, to = std::min(span->end, from + e2e::Frames(6000));
    if (to - from < e2e::Frames(5900)) {
        *why = "was cut short";
        return std::nullopt;
    }
    return listening::CountBreaks(x, from, to, 1800, e2e::Frames(2));
}

struct Tally {
    listening::Breaks ours, peer;
};

// One round at the floor; false with the reason in *why.
bool Round(server::SoundServer& srv, server::ProgramOnServer& program,
           const std::vector<std::string>& peer, const std::filesystem::path& dir, Tally* tally,
           std::string* why) {
    auto busy = std::make_unique<server::BusyCores>();
    auto ours = server::Recorder::Start(srv, srv.sinks()[0], dir / "ours.raw", why);
    if (!ours) return false;
    auto theirs = server::Recorder::Start(srv, srv.sinks()[1], dir / "peer.raw", why);
    if (!theirs) return false;
    // Joining the graph, a recorder may change its cycle: it joins before the notes.
    if (!ours->WaitForData(500ms)) {
        *why = "the first sink's monitor sent nothing";
        return false;
    }
    auto player = server::Child::Spawn(peer, srv.clientEnv(), dir / "peer.log");
    if (!player) {
        *why = peer[0] + " could not be started";
        return false;
    }
    if (!theirs->WaitForData(500ms)) {
        *why = peer[0] + " played nothing";
        return false;
    }
    if (!program.Press(e2e::KeyCentre(9))) {
        *why = "xdotool could not press La";
        return false;
    }
    std::this_thread::sleep_for(6500ms);
    const bool released = program.Release();
    const int played = player->Stop(0, 20s); // signal 0: only waits for its end
    std::this_thread::sleep_for(300ms);
    busy.reset();
    const auto a = ours->Stop();
    const auto b = theirs->Stop();
    if (!released) {
        *why = "xdotool could not release La";
        return false;
    }
    if (played != 0) {
        *why = peer[0] + " failed (exit " + std::to_string(played) + ")";
        return false;
    }
    if (!a || !b) {
        *why = "a recording could not be read";
        return false;
    }
    std::string said;
    const auto mine = HeldBreaks(*a, &said);
    if (!mine) {
        *why = "La " + said;
        return false;
    }
    const auto its = HeldBreaks(*b, &said);
    if (!its) {
        *why = peer[0] + "'s tone " + said;
        return false;
    }
    tally->ours.jumps += mine->jumps;
    tally->ours.gaps += mine->gaps;
    tally->peer.jumps += its->jumps;
    tally->peer.gaps += its->gaps;
    if (!program.Alive()) {
        *why = "klavetta ended: " + LastLine(program.ErrorOutput());
        return false;
    }
    return true;
}

std::string Ratio(std::size_t ours, std::size_t peer) {
    if (peer == 0) return ours == 0 ? "n/a" : "inf";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", double(ours) / double(peer));
    return text;
}

// One route's line, or why it was not measured; *measured says which.
std::string Measure(const Route& route, int rounds, bool* measured) {
    *measured = false;
    const bool direct = std::string(route.driver) == "pipewire";
    const char* peerTool = direct ? "pw-play" : "paplay";
    for (const char* tool : {"xdotool", "xclip", "parec", "pactl", peerTool})
        if (!live::OnPath(tool)) return std::string("skipped: ") + tool + " is not installed";
    std::string why;
    auto display = e2e::VirtualDisplay::Start(&why);
    if (!display) return "skipped: " + why;
    auto srv = server::SoundServer::Start(route.kind, 2, &why);
    if (!srv) return "skipped: " + why;

    const auto floor = FindFloor(*srv, route, &why);
    if (!floor) return "failed: " + why;

    e2e::TempDir dir("floor-under-load");
    auto program = server::ProgramOnServer::Start(*display, *srv, route.driver, dir.path(), &why);
    if (!program) return "failed: " + why;
    const auto log = program->WaitForLog("output: ", 20s);
    static const std::regex bufferLine("([0-9]+) ms buffer");
    std::smatch m;
    if (!log || !std::regex_search(*log, m, bufferLine))
        return "failed: no buffer line in the start-up log";
    const int startMs = std::stoi(m[1]);
    for (int length = startMs; length != floor->shortestMs;) {
        const bool down = length > floor->shortestMs;
        if (!program->Click(down ? e2e::kMinusButton : e2e::kPlusButton))
            return "failed: xdotool could not click the buffer buttons";
        length += down ? -1 : 1;
    }

    const auto tone = dir.path() / "tone.wav";
    server::WriteTone(tone, 7.5); // the note starts half a second after the peer's tone
    const std::string sink = srv->sinks()[1], length = std::to_string(floor->shortestMs);
    const std::vector<std::string> peer =
        direct ? std::vector<std::string>{"pw-play", "--latency=" + length + "ms",
                                          "--target=" + sink, tone.string()}
               : std::vector<std::string>{"paplay", "--latency-msec=" + length, "-d", sink,
                                          tone.string()};
    Tally tally;
    for (int k = 0; k < rounds; ++k) {
        // A stream keeps one phase against the server's cycle for its life: "+" then "-" makes
        // a new one of the same length, so that the rounds meet several.
        if (k > 0) {
            if (!program->Click(e2e::kPlusButton) || !program->Click(e2e::kMinusButton))
                return "failed: xdotool could not click the buffer buttons";
            std::this_thread::sleep_for(500ms);
        }
        if (!Round(*srv, *program, peer, dir.path(), &tally, &why))
            return "failed in round " + std::to_string(k + 1) + ": " + why;
    }
    program->Terminate();
    *measured = true;

    char text[512];
    std::snprintf(
        text, sizeof text,
        "floor %d ms (first failing %s, library's shortest %d ms; the window started at "
        "%d ms); La held 6 s x %d with every core busy: ours %zu breaks (%zu jumps + %zu "
        "gaps), %s at %d ms %zu (%zu + %zu), ours/peer %s",
        floor->shortestMs,
        floor->firstFailingMs ? (std::to_string(*floor->firstFailingMs) + " ms").c_str() : "none",
        floor->libraryShortestMs, startMs, rounds, tally.ours.total(), tally.ours.jumps,
        tally.ours.gaps, peerTool, floor->shortestMs, tally.peer.total(), tally.peer.jumps,
        tally.peer.gaps, Ratio(tally.ours.total(), tally.peer.total()).c_str());
    return text;
}

} // namespace

int main(int argc, char* argv[]) {
    ::signal(SIGPIPE, SIG_IGN);
    std::string only;
    int rounds = kDefaultRounds;
    for (int k = 1; k < argc; ++k) {
        const std::string arg = argv[k];
        if (arg == "--rounds" && k + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++k]));
        else
            only = arg;
    }
    if (!only.empty() && std::none_of(std::begin(server::kRoutes), std::end(server::kRoutes),
                                      [&](const Route& r) { return only == r.name; })) {
        std::cerr << "floor_under_load: no route is named \"" << only
                  << "\" (PulseAudio, PipeWireThroughPulse, PipeWire)\n";
        return 2;
    }

    cpu_set_t set;
    CPU_ZERO(&set);
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    const int usable = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : -1;
    if (usable > 0 && usable < online)
        std::cout << "Pinned: " << usable << " of " << online << " online CPUs";
    else
        std::cout << "Not pinned: " << online << " online CPUs";
    // The load is one busy loop per online CPU, however many this process may use.
    std::cout << " (the load: " << online << " busy loops)\n";
    std::cout << "Floor under load: --find-minbuf on the quiet machine, then La held at that "
                 "length beside the server's own player, "
              << rounds << " rounds\n";

    bool any = false;
    for (const Route& route : server::kRoutes) {
        if (!only.empty() && only != route.name) continue;
        bool measured = false;
        std::cout << route.name << ": " << Measure(route, rounds, &measured) << std::endl;
        any = any || measured;
    }
    return any ? 0 : 1;
}
