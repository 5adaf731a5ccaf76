// The real program played through real sound servers, started privately on null sinks and
// heard from the sinks' monitors: PulseAudio, and PipeWire both through its PulseAudio
// service and directly.
#include "on_private_server.h"
#include "program_on_server.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

namespace server {
namespace {

using listening::Channel;

// What a listener counts as a break in the held 880 Hz tone at peak 7000: a step between
// samples far above the sine's own 7000 * 2 pi * 880 / 44100 = 878 (a server's resampling adds
// a little), or 2 ms of zeros.
listening::Breaks HeldToneBreaks(Channel x, std::size_t from, std::size_t to) {
    return listening::CountBreaks(x, from, to, 1800, e2e::Frames(2));
}

// A held tone's pitch and level as a listener hears them through a dropout or two of the
// machine's (a stall costs a few ms of the note, not its pitch): medians over 50 ms windows
// and over the half-cycle peaks.
double SteadyPitchHz(Channel x, std::size_t from, std::size_t to) {
    std::vector<double> pitches;
    for (std::size_t at = from; at + e2e::Frames(50) <= to; at += e2e::Frames(50))
        pitches.push_back(listening::FrequencyHz(x, at, at + e2e::Frames(50)));
    if (pitches.empty()) return 0;
    std::nth_element(pitches.begin(), pitches.begin() + pitches.size() / 2, pitches.end());
    return pitches[pitches.size() / 2];
}

double SteadyPeak(Channel x, std::size_t from, std::size_t to) {
    return listening::MedianLevel(listening::HalfCyclePeaks(x, from, to));
}

// What a listener hears as one dropout: the breaks (jumps, 2 ms of zeros) of a held tone
// that come within 20 ms of each other, counted once.
std::size_t Dropouts(Channel x, std::size_t from, std::size_t to) {
    std::size_t dropouts = 0, zeros = 0;
    std::optional<std::size_t> last;
    const auto brokeAt = [&](std::size_t i) {
        if (!last || i - *last > e2e::Frames(20)) ++dropouts;
        last = i;
    };
    for (std::size_t i = from + 1; i < std::min(to, x.size()); ++i) {
        if (std::fabs(x[i] - x[i - 1]) > 1800) brokeAt(i);
        zeros = x[i] == 0 ? zeros + 1 : 0;
        if (zeros == e2e::Frames(2)) brokeAt(i);
    }
    return dropouts;
}

// The tone in a recording: from its first sample above the servers' noise to its last.
std::optional<listening::Segment> ToneSpan(Channel x) {
    return listening::SpanAbove(x, 200);
}

void Report(const std::string& text) {
    std::cout << "[ measured ] " << text << std::endl;
}

// The log's lines that hold `text`, one per line; "none" when there are none.
std::string LinesWith(const std::string& log, const std::string& text) {
    std::istringstream lines(log);
    std::string found;
    for (std::string line; std::getline(lines, line);)
        if (line.find(text) != std::string::npos) found += "\n  " + line;
    return found.empty() ? "none" : found;
}

int NumberAfter(const std::string& log, const std::string& prefix) {
    const std::regex re(prefix + "([0-9]+)");
    std::smatch m;
    return std::regex_search(log, m, re) ? std::stoi(m[1]) : -1;
}

class OnServer : public ::testing::TestWithParam<Route> {
protected:
    void SetUp() override {
        std::string why;
        display_ = e2e::VirtualDisplay::Start(&why);
        if (!display_) GTEST_SKIP() << why;
        server_ = SoundServer::Start(GetParam().kind, 2, &why);
        if (!server_) GTEST_SKIP() << why;
        dir_ = std::make_unique<e2e::TempDir>("on-server");
    }

    // The program on the first sink, its start-up done; the recording runs from before.
    void StartRecordingAndProgram(const std::vector<std::string>& args = {}) {
        std::string why;
        recorder_ =
            Recorder::Start(*server_, server_->sinks()[0], dir_->path() / "monitor.raw", &why);
        ASSERT_TRUE(recorder_) << why;
        program_ = ProgramOnServer::Start(*display_, *server_, GetParam().driver, dir_->path(),
                                          &why, args);
        ASSERT_TRUE(program_) << why;
        const auto log = program_->WaitForLog("output: ", 20s);
        ASSERT_TRUE(log && log->find("output: ") != std::string::npos)
            << (log ? *log : "no log") << program_->ErrorOutput();
        startLog_ = *log;
    }

    e2e::Capture StopRecording() {
        auto capture = recorder_->Stop();
        EXPECT_TRUE(capture);
        return capture ? *capture : e2e::Capture{};
    }

    void HoldBesideThePeer(int loadLoops);

    // Holds La for the time given and lets go.
    void HoldLa(std::chrono::milliseconds hold) {
        ASSERT_TRUE(program_->Press(e2e::KeyCentre(9)));
        std::this_thread::sleep_for(hold);
        ASSERT_TRUE(program_->Release());
    }

    std::unique_ptr<e2e::VirtualDisplay> display_;
    std::unique_ptr<SoundServer> server_;
    std::unique_ptr<e2e::TempDir> dir_;
    std::unique_ptr<Recorder> recorder_;
    std::unique_ptr<ProgramOnServer> program_;
    std::string startLog_;
};

TEST_P(OnServer, LaSoundsFadesAndEchoes) {
    ASSERT_NO_FATAL_FAILURE(StartRecordingAndProgram());
    HoldLa(1500ms);
    std::this_thread::sleep_for(600ms);
    ASSERT_TRUE(program_->Click(e2e::EffectBox(3))); // Echo
    std::this_thread::sleep_for(200ms);
    HoldLa(150ms);
    std::this_thread::sleep_for(1800ms);
    const e2e::Capture c = StopRecording();
    // Silence that the stream let into the 350 ms between the note and its echo moves the
    // echo on the monitor without a break: the log says whether it ran dry.
    const std::string said = LinesWith(program_->CopyLog().value_or(""), "underrun");
    EXPECT_EQ(program_->Terminate(), 0);
    const Channel left(c.left);

    const auto spans = listening::SoundSegments(left, 0, c.frames(), e2e::Frames(100));
    ASSERT_GE(spans.size(), 3u) << "the held note, the echoed note and its first copy";
    const auto& held = spans[0];
    const double heldMs = (held.end - held.begin) * 1000.0 / e2e::kRateHz;
    EXPECT_GT(heldMs, 1300);
    const std::size_t steadyFrom = held.begin + e2e::Frames(50);
    const std::size_t steadyTo = held.end - e2e::Frames(200);
    const double pitch = SteadyPitchHz(left, steadyFrom, steadyTo);
    const double peak = SteadyPeak(left, steadyFrom, steadyTo);
    const listening::Breaks breaks = HeldToneBreaks(left, steadyFrom, steadyTo);
    EXPECT_NEAR(pitch, 880.0, 0.5);
    EXPECT_NEAR(peak, 7000, 120); // a server running at 48 kHz resamples twice
    // A fault of ours breaks the note every few cycles; a stall of the machine breaks every
    // client of the server now and then (how often beside the server's own player is
    // HoldsUnderLoadAsTheServersOwnPlayerDoes).
    const std::size_t dropouts = Dropouts(left, steadyFrom, steadyTo);
    EXPECT_LE(dropouts, 2u) << dropouts << " dropouts: " << breaks.jumps << " jumps, "
                            << breaks.gaps << " gaps; underruns logged: " << said;

    const auto envelope = listening::HalfCyclePeaks(left, held.end - e2e::Frames(400), held.end);
    const auto fade = listening::FitLinearFade(envelope, 7000);
    ASSERT_TRUE(fade);
    const double fadeFrames = fade->silentFrame - fade->fullFrame;
    EXPECT_NEAR(fadeFrames, 4000, 200);

    // With Echo on, the note comes back 500 ms after it began.
    const double echoMs = (spans[2].begin - spans[1].begin) * 1000.0 / e2e::kRateHz;
    EXPECT_NEAR(echoMs, 500, 6) << "underruns logged: " << said;
    Report(std::string(GetParam().name) + ": " + std::to_string(pitch) + " Hz, peak " +
           std::to_string(static_cast<int>(peak)) + ", fade " + std::to_string(fadeFrames) +
           " frames, echo after " + std::to_string(echoMs) + " ms; held " + std::to_string(heldMs) +
           " ms with " + std::to_string(breaks.total()) + " breaks; underruns logged: " + said);
}

TEST_P(OnServer, AHeldNoteGoesOnThroughBufferSteps) {
    ASSERT_NO_FATAL_FAILURE(StartRecordingAndProgram());
    // The first click gives "+" the focus (a rebuild too); then space presses it while the
    // mouse holds the key.
    ASSERT_TRUE(program_->Click(e2e::kPlusButton));
    ASSERT_TRUE(program_->Press(e2e::KeyCentre(9)));
    std::this_thread::sleep_for(500ms);
    for (int k = 0; k < 4; ++k) {
        ASSERT_TRUE(
            e2e::Run({"xdotool", "key", "space"}, {{"DISPLAY", display_->name()}}).exitCode == 0);
        std::this_thread::sleep_for(250ms);
    }
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(program_->Release());
    std::this_thread::sleep_for(300ms);
    const e2e::Capture c = StopRecording();
    EXPECT_EQ(program_->Terminate(), 0);
    const Channel left(c.left);
    const auto span = ToneSpan(left);
    ASSERT_TRUE(span);
    const std::size_t from = span->begin + e2e::Frames(20), to = span->end - e2e::Frames(200);
    // A rebuild drops what the old stream had not played yet, so the sine may jump, but it
    // never stops: a silence at the rebuilds would show at most of the five, a stall of the
    // machine's once.
    const std::size_t silence = listening::LongestZeroRun(left, from, to);
    const std::size_t silences = listening::CountBreaks(left, from, to, 1e9, e2e::Frames(2)).gaps;
    EXPECT_LE(silences, 1u) << silences << " silences of 2 ms or more, the longest " << silence
                            << " frames";
    EXPECT_NEAR(SteadyPitchHz(left, to - e2e::Frames(200), to), 880.0, 1.0);
    Report(std::string(GetParam().name) + ": longest silence through 5 rebuilds " +
           std::to_string(silence) + " frames");
}

// PipeWire runs its graph at the largest power of two of frames within the smallest
// node.latency asked for; the quantum of our node, in ms.
std::optional<double> GraphQuantumMs(const std::string& dump) {
    static const std::regex node(
        "\"node.latency\": \"([0-9]+)/([0-9]+)\",[^}]*\"node.name\": \"[Kk]lavetta\"");
    static const std::regex rate("\"key\": \"clock.rate\", \"type\": \"\", \"value\": ([0-9]+)");
    std::smatch n, r;
    if (!std::regex_search(dump, n, node)) return std::nullopt;
    const double graphRate = std::regex_search(dump, r, rate) ? std::stod(r[1]) : 48000;
    const double asked = std::stod(n[1]) * graphRate / std::stod(n[2]);
    double quantum = 1;
    while (quantum * 2 <= asked) quantum *= 2;
    return quantum * 1000.0 / graphRate;
}

TEST_P(OnServer, StartUpFiguresAndNamesAreTheServers) {
    ASSERT_NO_FATAL_FAILURE(StartRecordingAndProgram());
    const int latency = NumberAfter(startLog_, "device latency: ");
    ASSERT_GE(latency, 0) << startLog_;
    const bool viaPulse = std::string(GetParam().driver) == "pulseaudio";
    std::string names;
    double serverMs = -1;
    if (viaPulse) {
        // The server's word, read a few times: the stream's buffer swings by a request.
        double bufferSumMs = 0, sinkSumMs = 0;
        int reads = 0;
        for (int k = 0; k < 40; ++k) {
            const auto r = server_->Tool({"pactl", "list", "sink-inputs"});
            ASSERT_EQ(r.exitCode, 0);
            names = r.out;
            const int bufferUs = NumberAfter(r.out, "Buffer Latency: ");
            const int sinkUs = NumberAfter(r.out, "Sink Latency: ");
            if (bufferUs >= 0 && sinkUs >= 0) {
                bufferSumMs += bufferUs / 1000.0;
                sinkSumMs += sinkUs / 1000.0;
                ++reads;
            }
            std::this_thread::sleep_for(25ms);
        }
        ASSERT_GT(reads, 0) << names;
        const double sinkMs = sinkSumMs / reads;
        const double bufferMs = bufferSumMs / reads;
        // The latency the server configured the sink to (a timer-driven sink's momentary
        // figure slides between 0 and its block).
        const auto sinks = server_->Tool({"pactl", "list", "sinks"});
        ASSERT_EQ(sinks.exitCode, 0);
        const std::string ours = sinks.out.substr(
            std::max<std::size_t>(0, sinks.out.find("Name: " + server_->sinks()[0])));
        serverMs = NumberAfter(ours, "Latency: [0-9]+ usec, configured ") / 1000.0;
        Report(std::string(GetParam().name) + ": the server holds " + std::to_string(bufferMs) +
               " ms of the stream, its sink " + std::to_string(sinkMs) + " ms (configured " +
               std::to_string(serverMs) + " ms)");
        // The server holds the buffer length, its sink's latency included, no more.
        static const std::regex bufferLine("([0-9]+) ms buffer");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(startLog_, m, bufferLine)) << startLog_;
        EXPECT_LE(bufferMs + sinkMs, std::stoi(m[1]) + 1.0);
        if (GetParam().kind == ServerKind::PulseAudio) {
            // The device latency is the sink's, as the server configured it. (PipeWire's
            // PulseAudio service shows no figures for the stream or its sink.)
            EXPECT_NEAR(latency, serverMs, 2.0) << "the server says " << serverMs << " ms";
        }
    } else {
        const auto dump = server_->Tool({"pw-dump"});
        ASSERT_EQ(dump.exitCode, 0);
        names = dump.out;
        const auto quantumMs = GraphQuantumMs(dump.out);
        ASSERT_TRUE(quantumMs) << "no node of ours in pw-dump";
        serverMs = *quantumMs;
        EXPECT_NEAR(latency, serverMs, 2.0) << "the graph's quantum is " << serverMs << " ms";
    }
    EXPECT_NE(names.find("\"Klavetta\""), std::string::npos) << "application name";
    EXPECT_NE(names.find("\"Klavetta output\""), std::string::npos) << "media name";
    EXPECT_NE(names.find("\"klavetta\""), std::string::npos) << "icon name";
    EXPECT_EQ(program_->Terminate(), 0);
    StopRecording();
    Report(std::string(GetParam().name) + ": logged latency " + std::to_string(latency) +
           " ms, the server's " + std::to_string(serverMs) + " ms");
}

// A held La through the program on the first sink while the server's own player plays the
// same tone at the program's buffer length on the second, both recorded at once: alike on a
// quiet machine and with every core kept busy (by loadLoops busy loops, or one a core), so
// that both meet the same stalls.
void OnServer::HoldBesideThePeer(int loadLoops) {
    ASSERT_NO_FATAL_FAILURE(StartRecordingAndProgram());
    StopRecording();
    static const std::regex bufferLine("([0-9]+) ms buffer");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(startLog_, m, bufferLine)) << startLog_;
    const std::string buffer = m[1];
    const auto tone = dir_->path() / "tone.wav";
    WriteTone(tone, 11.5); // the note starts half a second after the player
    const std::string peerSink = server_->sinks()[1];
    const bool pipewire = std::string(GetParam().driver) == "pipewire";
    const std::vector<std::string> peer =
        pipewire ? std::vector<std::string>{"pw-play", "--latency=" + buffer + "ms",
                                            "--target=" + peerSink, tone.string()}
                 : std::vector<std::string>{"paplay", "--latency-msec=" + buffer, "-d", peerSink,
                                            tone.string()};
    // Both play at once, on one server, through the same stalls of the machine.
    std::ostringstream figures;
    std::size_t ours[2], theirs[2];
    for (int loaded = 0; loaded < 2; ++loaded) {
        std::optional<BusyCores> busy;
        if (loaded) busy.emplace(BusyCores::Priority::Normal, loadLoops);
        std::string why;
        auto ourRecording =
            Recorder::Start(*server_, server_->sinks()[0],
                            dir_->path() / ("ours" + std::to_string(loaded) + ".raw"), &why);
        ASSERT_TRUE(ourRecording) << why;
        auto peerRecording = Recorder::Start(*server_, peerSink, dir_->path() / "peer.raw", &why);
        ASSERT_TRUE(peerRecording) << why;
        auto player = Child::Spawn(peer, server_->clientEnv(), dir_->path() / "peer.log");
        ASSERT_TRUE(player);
        // On PipeWire's PulseAudio service every client that joins breaks the streams already
        // playing (a held tone through it broke at 5 of 5 joins of another paplay, ours at 3
        // and 4 of 5; on PulseAudio and in the graph at none): the note starts once the
        // recorders and the player are in, the player's sink sending what it plays.
        ASSERT_TRUE(peerRecording->WaitForData(500ms)) << peer[0] << " played nothing";
        HoldLa(10s);
        const int played = player->Stop(0, 20s); // signal 0: only waits for its end
        std::this_thread::sleep_for(300ms);
        const auto a = ourRecording->Stop();
        const auto b = peerRecording->Stop();
        ASSERT_EQ(played, 0) << peer[0] << " failed";
        ASSERT_TRUE(a && b);
        listening::Breaks breaks[2];
        const e2e::Capture* captures[2] = {&*a, &*b};
        for (int k = 0; k < 2; ++k) {
            const Channel left(captures[k]->left);
            const auto span = ToneSpan(left);
            ASSERT_TRUE(span) << (k ? "the peer" : "ours") << " played nothing";
            // From the attack to the release's fade (or the file's end).
            const std::size_t to = span->end - e2e::Frames(k ? 1 : 95);
            breaks[k] = HeldToneBreaks(left, span->begin + 1, to);
            (k ? theirs : ours)[loaded] = Dropouts(left, span->begin + 1, to);
        }
        figures << (loaded ? "loaded" : "quiet") << ": ours " << ours[loaded] << " dropouts ("
                << breaks[0].jumps << " jumps " << breaks[0].gaps << " gaps), " << peer[0] << " "
                << theirs[loaded] << " (" << breaks[1].jumps << " jumps " << breaks[1].gaps
                << " gaps); ";
    }
    // Over the 20 s, as clean as the peer, give or take a third of its dropouts (or two: a
    // stall that one of the two rode out and the other did not).
    const std::size_t oursTotal = ours[0] + ours[1], theirsTotal = theirs[0] + theirs[1];
    const bool asClean = oursTotal <= theirsTotal + std::max<std::size_t>(2, theirsTotal / 3);
    Report(std::string(GetParam().name) + " at " + buffer + " ms:\n" + figures.str());
    EXPECT_TRUE(asClean) << figures.str();
    EXPECT_EQ(program_->Terminate(), 0);
}

TEST_P(OnServer, HoldsUnderLoadAsTheServersOwnPlayerDoes) {
    HoldBesideThePeer(0);
}

// The same on a small machine: everything on two CPUs, and the load of a parallel build.
using OnTwoCoresServer = OnTwoCoresOf<OnServer>;

TEST_P(OnTwoCoresServer, HoldsUnderLoadAsTheServersOwnPlayerDoes) {
    HoldBesideThePeer(OnTwoCores::kLoadLoops);
}

// A server that hangs with the stream connected plays none of it: the log says so once, and
// says when it plays again.
TEST_P(OnServer, AHangingServerIsSaidAndSoIsItsReturn) {
    ASSERT_NO_FATAL_FAILURE(StartRecordingAndProgram());
    StopRecording();
    ASSERT_TRUE(program_->Press(e2e::KeyCentre(9)));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(server_->Hang(true));
    const auto stalled = program_->WaitForLog("output stalled: ", 5s);
    ASSERT_TRUE(server_->Hang(false));
    ASSERT_TRUE(stalled && stalled->find("output stalled: the server takes the stream but plays "
                                         "none of it") != std::string::npos)
        << (stalled ? *stalled : "no log");
    const auto back = program_->WaitForLog("output plays again", 5s);
    ASSERT_TRUE(back && back->find("output plays again") != std::string::npos)
        << (back ? *back : "no log");
    EXPECT_TRUE(program_->Release());
    EXPECT_EQ(program_->Terminate(), 0);
}

// The program stopped for 300 ms while a note plays (as a busy desktop may stop it): far
// longer than any buffer holds, so the sink played without it, and the log says so.
TEST_P(OnServer, AStallIsLoggedAsAnUnderrun) {
    ASSERT_NO_FATAL_FAILURE(StartRecordingAndProgram());
    StopRecording();
    ASSERT_TRUE(program_->Press(e2e::KeyCentre(9)));
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(::kill(program_->pid(), SIGSTOP), 0);
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(::kill(program_->pid(), SIGCONT), 0);
    const auto log = program_->WaitForLog("underrun: ", 5s);
    ASSERT_TRUE(program_->Release());
    ASSERT_TRUE(log);
    static const std::regex line("underrun: [0-9]+ in the last second");
    EXPECT_TRUE(std::regex_search(*log, line)) << *log;
    EXPECT_EQ(program_->Terminate(), 0);
}

// The default output changed in the sound settings, then that output unplugged: the server
// moves the stream each time, and the log names where it plays now.
TEST_P(OnServer, TheLogFollowsTheOutputThatPlays) {
    ASSERT_NO_FATAL_FAILURE(StartRecordingAndProgram());
    StopRecording();
    ASSERT_NE(startLog_.find(", Null-Output-1, "), std::string::npos) << startLog_;
    ASSERT_TRUE(program_->Press(e2e::KeyCentre(9)));
    ASSERT_EQ(server_->Tool({"pactl", "set-default-sink", server_->sinks()[1]}).exitCode, 0);
    auto log = program_->WaitForLog(", Null-Output-2, ", 5s);
    ASSERT_TRUE(log);
    EXPECT_NE(log->find("output: " + std::string(GetParam().driver) + ", Null-Output-2, 44100 Hz"),
              std::string::npos)
        << *log;
    ASSERT_TRUE(server_->RemoveSink(server_->sinks()[1]));
    log = program_->WaitForLog("output gone: Null-Output-2", 5s);
    ASSERT_TRUE(log);
    EXPECT_NE(log->find("output gone: Null-Output-2"), std::string::npos) << *log;
    const auto back = log->rfind("output: ");
    EXPECT_NE(back, std::string::npos);
    if (back != std::string::npos) {
        EXPECT_EQ(log->find("Null-Output-2", back), std::string::npos) << *log;
    }
    ASSERT_TRUE(program_->Release());
    EXPECT_EQ(program_->Terminate(), 0);
}

// Occurrences of text in the log.
std::size_t Count(const std::string& log, const std::string& text) {
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
}

// The server goes away twice and comes back: each loss and each return is logged, the window
// answers meanwhile, and the sound comes back by itself with the effects as they were set.
TEST_P(OnServer, TheSoundComesBackWithTheServer) {
    ASSERT_NO_FATAL_FAILURE(StartRecordingAndProgram());
    StopRecording();
    const auto waitForCount = [&](const std::string& text, std::size_t n) {
        std::optional<std::string> log;
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        do {
            log = program_->CopyLog();
            if (log && Count(*log, text) >= n) return *log;
            std::this_thread::sleep_for(100ms);
        } while (std::chrono::steady_clock::now() < deadline && program_->Alive());
        return log.value_or("no log");
    };
    for (std::size_t round = 1; round <= 2; ++round) {
        // The first loss while a note plays; Echo goes on after it and stays on, with nothing
        // played since, so that what is heard at the end is one note and its echoes.
        if (round == 1) {
            ASSERT_TRUE(program_->Press(e2e::KeyCentre(9)));
        }
        std::this_thread::sleep_for(300ms);
        server_->Kill();
        std::string log = waitForCount("output lost: ", round);
        ASSERT_EQ(Count(log, "output lost: "), round) << log << program_->ErrorOutput();
        // Still answering: effects and buffer steps do no harm.
        if (round == 1) {
            ASSERT_TRUE(program_->Release());
            ASSERT_TRUE(program_->Click(e2e::EffectBox(3)));
        }
        ASSERT_TRUE(program_->Click(e2e::kPlusButton));
        EXPECT_TRUE(program_->Alive());

        std::string why;
        ASSERT_TRUE(server_->Restart(&why)) << why;
        const auto restarted = std::chrono::steady_clock::now();
        log = waitForCount("output back", round);
        ASSERT_EQ(Count(log, "output back"), round) << log;
        const double backMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - restarted)
                .count();
        Report(std::string(GetParam().name) + ": back " + std::to_string(backMs) +
               " ms after the server was (round " + std::to_string(round) + ")");
    }
    std::string why;
    recorder_ = Recorder::Start(*server_, server_->sinks()[0], dir_->path() / "back.raw", &why);
    ASSERT_TRUE(recorder_) << why;
    ASSERT_TRUE(recorder_->WaitForData(300ms)) << "the sink plays nothing";
    HoldLa(150ms);
    std::this_thread::sleep_for(1500ms);
    const e2e::Capture c = StopRecording();
    const Channel left(c.left);
    // What the rings held when the server went plays out first: the note is the first sound
    // that begins in the recording.
    auto spans = listening::SoundSegments(left, 0, c.frames(), e2e::Frames(100));
    std::erase_if(spans, [](const listening::Segment& s) { return s.begin < e2e::Frames(5); });
    ASSERT_GE(spans.size(), 2u) << "the note and its echo, after the server came back";
    EXPECT_NEAR(
        SteadyPitchHz(left, spans[0].begin + e2e::Frames(20), spans[0].begin + e2e::Frames(120)),
        880.0, 0.5);
    EXPECT_NEAR((spans[1].begin - spans[0].begin) * 1000.0 / e2e::kRateHz, 500, 6);
    EXPECT_EQ(program_->Terminate(), 0) << program_->ErrorOutput();
}

INSTANTIATE_TEST_SUITE_P(Servers, OnServer, ::testing::ValuesIn(kRoutes),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Servers, OnTwoCoresServer, ::testing::ValuesIn(kRoutes),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace server
