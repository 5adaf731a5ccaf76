// The path measured by ear on private servers: --measure-latency beside a key press heard from
// outside, through a loopback whose own latency it must add, and --find-minbuf's length, which
// must hold a note on a busy machine as the server's own player holds it.
#include "monitor_listener.h"
#include "on_private_server.h"
#include "press_clock.h"
#include "program_on_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <iostream>
#include <pthread.h>
#include <regex>
#include <sched.h>
#include <thread>
#include <time.h>

namespace server {
namespace {

using Clock = std::chrono::steady_clock;

void Report(const std::string& text) {
    std::cout << "[ measured ] " << text << std::endl;
}

// A number field of the JSON object klavetta printed.
std::optional<double> Field(const std::string& json, const std::string& key) {
    const std::regex re("\"" + key + "\": (-?[0-9]+(\\.[0-9]+)?)");
    std::smatch m;
    if (!std::regex_search(json, m, re)) return std::nullopt;
    return std::stod(m[1]);
}

// klavetta run to its end on the server, no window.
e2e::RunResult RunKlavetta(const SoundServer& server, const Route& route,
                           std::vector<std::string> args, std::chrono::milliseconds timeout) {
    auto env = server.clientEnv();
    env["SDL_AUDIODRIVER"] = route.driver;
    args.insert(args.begin(), e2e::BuiltPrograms().klavetta);
    return e2e::Run(args, env, timeout);
}

// What the server says a loopback module adds between its source and the sink's monitor: its
// record stream's buffer and source latency and its playback stream's buffer (the sink's own
// latency comes after the monitor). Unset when pactl lists neither stream.
std::optional<double> LoopbackLatencyMs(const SoundServer& server, const std::string& module) {
    static const std::regex buffer("Buffer Latency: ([0-9]+) usec"),
        source("Source Latency: ([0-9]+) usec");
    double us = 0;
    bool found = false;
    for (const char* streams : {"sink-inputs", "source-outputs"}) {
        const std::string out = server.Tool({"pactl", "list", streams}).out;
        // One block per stream, each beginning "Sink Input #" or "Source Output #".
        static const std::regex start("\\n?(Sink Input|Source Output) #");
        std::vector<std::size_t> starts;
        for (std::sregex_iterator it(out.begin(), out.end(), start), end; it != end; ++it)
            starts.push_back(static_cast<std::size_t>(it->position()));
        starts.push_back(out.size());
        for (std::size_t k = 0; k + 1 < starts.size(); ++k) {
            const std::string block = out.substr(starts[k], starts[k + 1] - starts[k]);
            if (block.find("Owner Module: " + module + "\n") == std::string::npos) continue;
            found = true;
            std::smatch m;
            if (std::regex_search(block, m, buffer)) us += std::stod(m[1]);
            if (std::regex_search(block, m, source)) us += std::stod(m[1]);
        }
    }
    if (!found) return std::nullopt;
    return us / 1000.0;
}

std::string Said(const e2e::RunResult& run) {
    return "exit " + std::to_string(run.exitCode) + "\nout:\n" + run.out + "\nerr:\n" + run.err;
}

// PulseAudio, and PipeWire directly: measuring, PipeWire's PulseAudio service is PulseAudio
// to us.
const Route kPathRoutes[] = {kRoutes[0], kRoutes[2]};

class PathOnServer : public OnPrivateServer {};

// The shortest buffer, found and then played at: on every route, since each has a floor of
// its own (the service's is two of its quanta).
class FloorOnServer : public OnPrivateServer {
protected:
    void HoldAtTheFloorBesideThePeer(int loadLoops);
};

// Thirty-two presses of La by the mouse (xdotool) on four streams, each timed from the X
// server's handling of the press to the first loud sample on the monitor, against klavetta's
// own bursts at the same buffer.
TEST_P(PathOnServer, MeasuredLatencyIsWhatAKeyPressMeetsFromOutside) {
    std::string why;
    auto display = e2e::VirtualDisplay::Start(&why);
    if (!display) GTEST_SKIP() << why;
    StartServer(1);
    if (!server_) return;
    // The recorder is on the monitor before the program's stream is made, as it is before
    // --measure-latency makes its own: PulseAudio splits a new stream's buffer by the sink's
    // latency at that moment, which a low-latency recorder on its monitor lowers.
    auto monitor = MonitorListener::Start(*server_, server_->sinks()[0], &why, /*native=*/true);
    ASSERT_TRUE(monitor) << why;
    e2e::TempDir dir("path-latency");
    auto program = ProgramOnServer::Start(*display, *server_, GetParam().driver, dir.path(), &why);
    ASSERT_TRUE(program) << why;
    const auto log = program->WaitForLog("output: ", 20s);
    static const std::regex bufferLine("([0-9]+) ms buffer");
    std::smatch m;
    ASSERT_TRUE(log && std::regex_search(*log, m, bufferLine)) << (log ? *log : "no log");
    const int bufferMs = std::stoi(m[1]);
    auto pressClock = PressClock::Start(display->name(), &why);
    ASSERT_TRUE(pressClock) << why;
    std::vector<double> pressMs, xdotoolMs;
    constexpr int kRounds = 4, kPressesPerRound = 8;
    for (int press = 0; press < kRounds * kPressesPerRound; ++press) {
        if (press % kPressesPerRound == 0) {
            // A stream keeps one phase between its update passes and the server's cycle for
            // its life, and the delay a press meets depends on it by up to a server period:
            // "+" then "-" makes a new stream of the same length, so the presses meet several.
            if (press > 0) {
                ASSERT_TRUE(program->Click(e2e::kPlusButton));
                ASSERT_TRUE(program->Click(e2e::kMinusButton));
                std::this_thread::sleep_for(500ms); // the new stream's first fill
            }
            ASSERT_TRUE(program->MoveTo(e2e::KeyCentre(9)));
        }
        ASSERT_TRUE(monitor->WaitForQuiet(150ms, 5s));
        monitor->Arm();
        pressClock->Clear();
        const auto started = Clock::now();
        ASSERT_TRUE(program->PressWhereItIs());
        const auto returned = Clock::now();
        const auto pressed = pressClock->NextPress(2s);
        const auto heard = monitor->WaitForLoud(3s);
        ASSERT_TRUE(program->Release());
        ASSERT_TRUE(pressed) << "the X server saw no press";
        // The server's clock is ours: its press lies within xdotool's run.
        ASSERT_GE(*pressed, started - 1ms);
        ASSERT_LE(*pressed, returned + 1ms);
        ASSERT_TRUE(heard) << "press " << press << " was never heard";
        pressMs.push_back(std::chrono::duration<double, std::milli>(*heard - *pressed).count());
        xdotoolMs.push_back(std::chrono::duration<double, std::milli>(returned - started).count());
        std::this_thread::sleep_for(200ms); // the fade
    }
    std::sort(xdotoolMs.begin(), xdotoolMs.end());
    program->Terminate();
    std::sort(pressMs.begin(), pressMs.end());
    const std::size_t half = pressMs.size() / 2;
    const double outsideMs = (pressMs[half - 1] + pressMs[half]) / 2;

    const auto run =
        RunKlavetta(*server_, GetParam(),
                    {"--measure-latency", "--json", "--buffer", std::to_string(bufferMs)}, 60s);
    ASSERT_EQ(run.exitCode, 0) << Said(run);
    const auto median = Field(run.out, "median_ms");
    ASSERT_TRUE(median) << Said(run);
    EXPECT_EQ(Field(run.out, "buffer_ms"), bufferMs) << run.out;
    EXPECT_EQ(Field(run.out, "heard"), 20) << run.out;
    Report(std::string(GetParam().name) + ": buffer " + std::to_string(bufferMs) +
           " ms: key press to sound from outside, median " + std::to_string(outsideMs) + " ms (" +
           std::to_string(pressMs.front()) + " to " + std::to_string(pressMs.back()) +
           "; xdotool itself took " + std::to_string(xdotoolMs[half]) +
           " ms); --measure-latency: " + run.out);
    EXPECT_NEAR(*median, outsideMs, 4.0) << run.out;
    // One start-up path: the device latency it reports is the one the window logged for the
    // same output at the same length, and it names the cycle the device runs.
    static const std::regex latencyLine("device latency: ([0-9]+) ms");
    ASSERT_TRUE(std::regex_search(*log, m, latencyLine)) << *log;
    EXPECT_NEAR(Field(run.out, "device_latency_ms").value_or(-100), std::stoi(m[1]), 1.0)
        << run.out << *log;
    EXPECT_GT(Field(run.out, "period_frames").value_or(0), 0) << run.out;
}

// The output's monitor feeds a loopback into a second sink at 80 ms; heard on that sink's
// monitor, the bursts come later by the loopback's own latency, as the server gives it.
TEST_P(PathOnServer, ThroughALoopbackTheLatencyRisesByItsOwn) {
    StartServer(2);
    if (!server_) return;
    const auto direct = RunKlavetta(*server_, GetParam(), {"--measure-latency", "--json"}, 60s);
    ASSERT_EQ(direct.exitCode, 0) << Said(direct);
    const auto loaded = server_->Tool({"pactl", "load-module", "module-loopback",
                                       "source=" + server_->sinks()[0] + ".monitor",
                                       "sink=" + server_->sinks()[1], "latency_msec=80"});
    if (loaded.exitCode != 0) GTEST_SKIP() << "the server loads no loopback: " << loaded.err;
    const std::string module = loaded.out.substr(0, loaded.out.find_first_not_of("0123456789"));
    // The loopback's own figure is what the server says of it while the bursts go through, since
    // PulseAudio's loopback keeps working its way to the latency asked for (79 to 85 ms seen).
    auto running = std::async(std::launch::async, [&] {
        return RunKlavetta(
            *server_, GetParam(),
            {"--measure-latency", "--json", "--input", server_->sinks()[1] + ".monitor"}, 60s);
    });
    std::vector<double> saidMs;
    while (running.wait_for(500ms) != std::future_status::ready)
        if (const auto ms = LoopbackLatencyMs(*server_, module); ms && *ms > 0)
            saidMs.push_back(*ms);
    const auto looped = running.get();
    ASSERT_EQ(looped.exitCode, 0) << Said(looped);
    // PipeWire's PulseAudio service says 0 for the loopback's streams: there, its figure is the
    // one it was loaded with.
    double loopbackMs = 80.0;
    std::string figure = "as loaded";
    if (!saidMs.empty()) {
        std::sort(saidMs.begin(), saidMs.end());
        loopbackMs = saidMs[saidMs.size() / 2];
        figure = "as the server said it, median of " + std::to_string(saidMs.size()) +
                 " readings from " + std::to_string(saidMs.front()) + " to " +
                 std::to_string(saidMs.back());
    }
    const double rise = *Field(looped.out, "median_ms") - *Field(direct.out, "median_ms");
    Report(std::string(GetParam().name) + ": direct " + direct.out + "through the loopback " +
           looped.out + "rise " + std::to_string(rise) + " ms; the loopback's latency " +
           std::to_string(loopbackMs) + " ms (" + figure + ")");
    EXPECT_NEAR(rise, loopbackMs, 8.0);
}

// An input that is not there, or a driver that records nothing: a plain line, exit code 1.
TEST_P(PathOnServer, NothingToHearIsSaid) {
    StartServer(1);
    if (!server_) return;
    const auto run =
        RunKlavetta(*server_, GetParam(), {"--measure-latency", "--input", "no-such-source"}, 30s);
    EXPECT_EQ(run.exitCode, 1) << Said(run);
    EXPECT_NE(run.err.find("no input is named \"no-such-source\""), std::string::npos) << Said(run);
    const auto json = RunKlavetta(*server_, GetParam(),
                                  {"--find-minbuf", "--json", "--input", "no-such-source"}, 30s);
    EXPECT_EQ(json.exitCode, 1) << Said(json);
    EXPECT_NE(json.out.find("\"measured\": false"), std::string::npos) << Said(json);
    const auto listed = RunKlavetta(*server_, GetParam(), {"--list-inputs"}, 30s);
    EXPECT_EQ(listed.exitCode, 0) << Said(listed);
    EXPECT_NE(listed.out.find(server_->sinks()[0] + ".monitor\t"), std::string::npos)
        << Said(listed);
}

int FindMinbuf(const SoundServer& server, const Route& route, std::string* said) {
    const auto run =
        RunKlavetta(server, route, {"--find-minbuf", "--json", "--step-seconds", "1"}, 330s);
    *said = Said(run);
    if (run.exitCode != 0) return -1;
    return static_cast<int>(Field(run.out, "shortest_ms").value_or(-1));
}

// Two searches in a row each find a length between the library's shortest and the default,
// and say it held its confirming hold. How far apart they come is reported, not held to a
// bound: near the shortest lengths the machine's rare late wake-ups decide it (in one run
// on PipeWire 11 ms and then 16 ms, the second search's confirming hold at 15 ms meeting one
// underrun in 10 s; on PulseAudio 11 and 14).
TEST_P(FloorOnServer, TheShortestBufferIsFoundTwice) {
    StartServer(1);
    if (!server_) return;
    std::string said[2];
    int found[2] = {};
    for (int k = 0; k < 2; ++k) {
        found[k] = FindMinbuf(*server_, GetParam(), &said[k]);
        ASSERT_GT(found[k], 0) << said[k];
        const auto json = said[k].substr(said[k].find('{'));
        const int start = static_cast<int>(Field(json, "start_ms").value_or(-1));
        const int floor = static_cast<int>(Field(json, "library_shortest_ms").value_or(-1));
        EXPECT_GE(found[k], floor) << json;
        EXPECT_LE(found[k], start) << json;
        // The last step played is the confirming hold of the length named, and it held.
        const std::string last = json.substr(json.rfind("{\"buffer_ms\": "));
        EXPECT_EQ(Field(last, "buffer_ms"), found[k]) << json;
        EXPECT_NE(last.find("\"held\": true"), std::string::npos) << json;
        EXPECT_GE(Field(last, "seconds").value_or(0), 9.5) << json;
    }
    Report(std::string(GetParam().name) + ": quiet, twice: " + std::to_string(found[0]) +
           " ms and " + std::to_string(found[1]) + " ms\n" + said[0] + "\n" + said[1]);
}

// The length found then holds a note 6 s with every core busy as well as the server's own
// player holds the same tone at that length, beside it on a second sink, through the same
// load in the same run: the window's "-" steps down to it, La is held, and both monitors are
// counted for breaks. At the floor the machine's own stalls break every client now and then;
// ours may break as often as the peer's, give or take a third of its breaks (or two: a
// stall that one of the two rode out and the other did not).
void FloorOnServer::HoldAtTheFloorBesideThePeer(int loadLoops) {
    std::string why;
    auto display = e2e::VirtualDisplay::Start(&why);
    if (!display) GTEST_SKIP() << why;
    StartServer(2);
    if (!server_) return;
    std::string said;
    const int shortest = FindMinbuf(*server_, GetParam(), &said);
    ASSERT_GT(shortest, 0) << said;
    Report(std::string(GetParam().name) + ": " + said);

    e2e::TempDir dir("path-minbuf");
    auto program = ProgramOnServer::Start(*display, *server_, GetParam().driver, dir.path(), &why);
    ASSERT_TRUE(program) << why;
    auto log = program->WaitForLog("output: ", 20s);
    static const std::regex bufferLine("([0-9]+) ms buffer");
    std::smatch m;
    ASSERT_TRUE(log && std::regex_search(*log, m, bufferLine)) << (log ? *log : "no log");
    for (int length = std::stoi(m[1]); length > shortest; --length)
        ASSERT_TRUE(program->Click(e2e::kMinusButton));

    const auto tone = dir.path() / "tone.wav";
    WriteTone(tone, 7.5); // the note starts half a second after the player
    const std::string peerSink = server_->sinks()[1];
    const std::string length = std::to_string(shortest);
    const std::vector<std::string> peer =
        std::string(GetParam().driver) == "pipewire"
            ? std::vector<std::string>{"pw-play", "--latency=" + length + "ms",
                                       "--target=" + peerSink, tone.string()}
            : std::vector<std::string>{"paplay", "--latency-msec=" + length, "-d", peerSink,
                                       tone.string()};
    auto busy = std::make_unique<BusyCores>(BusyCores::Priority::Normal, loadLoops);
    auto ours = Recorder::Start(*server_, server_->sinks()[0], dir.path() / "ours.raw", &why);
    ASSERT_TRUE(ours) << why;
    auto theirs = Recorder::Start(*server_, peerSink, dir.path() / "peer.raw", &why);
    ASSERT_TRUE(theirs) << why;
    // The recordings join the graph before the notes: joining, they may change its cycle.
    ASSERT_TRUE(ours->WaitForData(500ms));
    auto player = Child::Spawn(peer, server_->clientEnv(), dir.path() / "peer.log");
    ASSERT_TRUE(player);
    ASSERT_TRUE(theirs->WaitForData(500ms)) << peer[0] << " played nothing";
    ASSERT_TRUE(program->Press(e2e::KeyCentre(9)));
    std::this_thread::sleep_for(6500ms);
    ASSERT_TRUE(program->Release());
    const int played = player->Stop(0, 20s); // signal 0: only waits for its end
    std::this_thread::sleep_for(300ms);
    busy.reset();
    const auto a = ours->Stop();
    const auto b = theirs->Stop();
    ASSERT_EQ(played, 0) << peer[0] << " failed";
    ASSERT_TRUE(a && b);

    listening::Breaks breaks[2];
    std::string perSecond[2];
    const e2e::Capture* captures[2] = {&*a, &*b};
    for (int k = 0; k < 2; ++k) {
        const listening::Channel x(captures[k]->left);
        const auto span = listening::SpanAbove(x, 200);
        ASSERT_TRUE(span) << (k ? "the peer" : "La") << " was not heard";
        // The held part: 6 s from the tone's start (ours ends in the release's fade).
        const std::size_t from = span->begin + 1,
                          to = std::min(span->end, from + e2e::Frames(6000));
        ASSERT_GE(to - from, e2e::Frames(5900)) << (k ? "the peer" : "La") << " was cut short";
        breaks[k] = listening::CountBreaks(x, from, to, 1800, e2e::Frames(2));
        for (std::size_t at = from; at + e2e::Frames(1000) <= to; at += e2e::Frames(1000))
            perSecond[k] +=
                " " + std::to_string(listening::CountBreaks(x, at, at + e2e::Frames(1000), 1800,
                                                            e2e::Frames(2))
                                         .total());
    }
    const auto lines = program->CopyLog().value_or("");
    // The library's own count says whether the stream ran short or the path after it broke.
    std::string underruns;
    for (std::size_t at = lines.find("underrun: "); at != std::string::npos;
         at = lines.find("underrun: ", at + 1))
        underruns += " \"" + lines.substr(at, lines.find('\n', at) - at) + "\"";
    const std::string held = std::string(GetParam().name) + ": held 6 s at " + length +
                             " ms with every core busy: " + std::to_string(breaks[0].jumps) +
                             " jumps, " + std::to_string(breaks[0].gaps) +
                             " gaps (each second:" + perSecond[0] + "); " + peer[0] + " at " +
                             length + " ms: " + std::to_string(breaks[1].jumps) + " jumps, " +
                             std::to_string(breaks[1].gaps) + " gaps (each second:" + perSecond[1] +
                             "); the log's underruns:" + (underruns.empty() ? " none" : underruns);
    Report(held + "; the log:\n" + lines);
    const std::size_t oursTotal = breaks[0].total(), theirsTotal = breaks[1].total();
    EXPECT_LE(oursTotal, theirsTotal + std::max<std::size_t>(2, theirsTotal / 3)) << held;
}

TEST_P(FloorOnServer, TheLengthFoundHoldsANoteOnABusyMachineAsThePeerDoes) {
    HoldAtTheFloorBesideThePeer(0);
}

// The same on a small machine: the search, the server, the program, the load of a parallel
// build and the peer, all on two CPUs. Not on PipeWire's PulseAudio service: there the peer
// is no peer at the same length. paplay --latency-msec=11 gets 2960 bytes of stream buffer
// from it (16.8 ms, the service's own figures), a stream that asks for 11 ms once it plays
// 1916 (10.9 ms), and why 1916 bytes break on two busy cores is in bass/device.h.
using FloorOnTwoCores = OnTwoCoresOf<FloorOnServer>;

TEST_P(FloorOnTwoCores, TheLengthFoundHoldsANoteOnABusyMachineAsThePeerDoes) {
    HoldAtTheFloorBesideThePeer(OnTwoCores::kLoadLoops);
}

INSTANTIATE_TEST_SUITE_P(Servers, PathOnServer, ::testing::ValuesIn(kPathRoutes),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Servers, FloorOnServer, ::testing::ValuesIn(kRoutes),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Servers, FloorOnTwoCores, ::testing::ValuesIn(kPathRoutes),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace server
