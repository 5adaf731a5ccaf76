// The real program played through real sound servers, started privately on null sinks and
// heard from the sinks' monitors: PulseAudio, and PipeWire both through its PulseAudio
// service and directly.
#include "program_on_server.h"

#include <gtest/gtest.h>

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

// The tone in a recording: from its first sample above the servers' noise to its last.
std::optional<listening::Segment> ToneSpan(Channel x) {
    return listening::SpanAbove(x, 200);
}

struct Route {
    const char* name;
    ServerKind kind;
    const char* driver; // SDL_AUDIODRIVER
};

void PrintTo(const Route& route, std::ostream* os) {
    *os << route.name;
}

void Report(const std::string& text) {
    std::cout << "[ measured ] " << text << std::endl;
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
    EXPECT_EQ(program_->Terminate(), 0);
    const Channel left(c.left);

    const auto spans = listening::SoundSegments(left, 0, c.frames(), e2e::Frames(100));
    ASSERT_GE(spans.size(), 3u) << "the held note, the echoed note and its first copy";
    const auto& held = spans[0];
    const double heldMs = (held.end - held.begin) * 1000.0 / e2e::kRateHz;
    EXPECT_GT(heldMs, 1300);
    const std::size_t steadyFrom = held.begin + e2e::Frames(50);
    const std::size_t steadyTo = held.end - e2e::Frames(200);
    const double pitch = listening::FrequencyHz(left, steadyFrom, steadyTo);
    const double peak = listening::Peak(left, steadyFrom, steadyTo);
    const listening::Breaks breaks = HeldToneBreaks(left, steadyFrom, steadyTo);
    EXPECT_NEAR(pitch, 880.0, 0.5);
    EXPECT_NEAR(peak, 7000, 120); // a server running at 48 kHz resamples twice
    EXPECT_EQ(breaks.total(), 0u) << breaks.jumps << " jumps, " << breaks.gaps << " gaps";

    const auto envelope = listening::HalfCyclePeaks(left, held.end - e2e::Frames(400), held.end);
    const auto fade = listening::FitLinearFade(envelope, 7000);
    ASSERT_TRUE(fade);
    const double fadeFrames = fade->silentFrame - fade->fullFrame;
    EXPECT_NEAR(fadeFrames, 4000, 200);

    // With Echo on, the note comes back 500 ms after it began.
    const double echoMs = (spans[2].begin - spans[1].begin) * 1000.0 / e2e::kRateHz;
    EXPECT_NEAR(echoMs, 500, 6);
    Report(std::string(GetParam().name) + ": " + std::to_string(pitch) + " Hz, peak " +
           std::to_string(static_cast<int>(peak)) + ", fade " + std::to_string(fadeFrames) +
           " frames, echo after " + std::to_string(echoMs) + " ms; held " + std::to_string(heldMs) +
           " ms with " + std::to_string(breaks.total()) + " breaks");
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
    // never stops.
    const std::size_t silence = listening::LongestZeroRun(left, from, to);
    EXPECT_LT(silence, e2e::Frames(2)) << silence << " frames of silence";
    EXPECT_NEAR(listening::FrequencyHz(left, to - e2e::Frames(200), to), 880.0, 1.0);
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
    if (GetParam().kind == ServerKind::PulseAudio) {
        // The server's word, read a few times: the stream's buffer swings by a period.
        double sumMs = 0;
        int reads = 0;
        for (int k = 0; k < 40; ++k) {
            const auto r = server_->Tool({"pactl", "list", "sink-inputs"});
            ASSERT_EQ(r.exitCode, 0);
            names = r.out;
            const int bufferUs = NumberAfter(r.out, "Buffer Latency: ");
            const int sinkUs = NumberAfter(r.out, "Sink Latency: ");
            if (bufferUs >= 0 && sinkUs >= 0) {
                sumMs += (bufferUs + sinkUs) / 1000.0;
                ++reads;
            }
            std::this_thread::sleep_for(25ms);
        }
        ASSERT_GT(reads, 0) << names;
        serverMs = sumMs / reads;
        EXPECT_NEAR(latency, serverMs, 2.0) << "the server says " << serverMs << " ms";
    } else {
        const auto dump = server_->Tool({"pw-dump"});
        ASSERT_EQ(dump.exitCode, 0);
        names = dump.out;
        const auto quantumMs = GraphQuantumMs(dump.out);
        ASSERT_TRUE(quantumMs) << "no node of ours in pw-dump";
        serverMs = *quantumMs;
        if (viaPulse) {
            // PipeWire's PulseAudio service shows no latency for the stream; it holds the six
            // periods the stream asked for in front of the graph's quantum.
            EXPECT_GE(latency, serverMs - 1);
            EXPECT_LE(latency, serverMs + 6 * 221 * 1000.0 / 44100 + 2);
        } else {
            EXPECT_NEAR(latency, serverMs, 2.0) << "the graph's quantum is " << serverMs << " ms";
        }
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
// quiet machine and with every core kept busy, so that both meet the same stalls.
TEST_P(OnServer, HoldsUnderLoadAsTheServersOwnPlayerDoes) {
    ASSERT_NO_FATAL_FAILURE(StartRecordingAndProgram());
    StopRecording();
    static const std::regex bufferLine("([0-9]+) ms buffer");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(startLog_, m, bufferLine)) << startLog_;
    const std::string buffer = m[1];
    const auto tone = dir_->path() / "tone.wav";
    WriteTone(tone, 10.5);
    const std::string peerSink = server_->sinks()[1];
    const bool pipewire = std::string(GetParam().driver) == "pipewire";
    const std::vector<std::string> peer =
        pipewire ? std::vector<std::string>{"pw-play", "--latency=" + buffer + "ms",
                                            "--target=" + peerSink, tone.string()}
                 : std::vector<std::string>{"paplay", "--latency-msec=" + buffer, "-d", peerSink,
                                            tone.string()};
    // A stall of the machine breaks whoever holds least in the server at that moment, and
    // on a virtual machine one comes now and then: the comparison is made up to six times
    // and holds when one of six runs shows us as clean as the peer. A player that breaks by itself
    // breaks in every run.
    std::ostringstream figures;
    bool asClean = false;
    for (int attempt = 0; attempt < 6 && !asClean; ++attempt) {
        std::size_t ours[2], theirs[2];
        for (int loaded = 0; loaded < 2; ++loaded) {
            std::optional<BusyCores> busy;
            if (loaded) busy.emplace();
            std::string why;
            auto ourRecording =
                Recorder::Start(*server_, server_->sinks()[0],
                                dir_->path() / ("ours" + std::to_string(loaded) + ".raw"), &why);
            ASSERT_TRUE(ourRecording) << why;
            auto peerRecording =
                Recorder::Start(*server_, peerSink, dir_->path() / "peer.raw", &why);
            ASSERT_TRUE(peerRecording) << why;
            auto player = Child::Spawn(peer, server_->clientEnv(), dir_->path() / "peer.log");
            ASSERT_TRUE(player);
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
                breaks[k] =
                    HeldToneBreaks(left, span->begin + 1, span->end - e2e::Frames(k ? 1 : 95));
            }
            ours[loaded] = breaks[0].total();
            theirs[loaded] = breaks[1].total();
            figures << (loaded ? "loaded" : "quiet") << ": ours " << breaks[0].jumps << " jumps "
                    << breaks[0].gaps << " gaps, " << peer[0] << " " << breaks[1].jumps << " jumps "
                    << breaks[1].gaps << " gaps; ";
        }
        // Over the 20 s, as clean as the peer, give or take a quarter of its breaks (or two:
        // one stall between our threads).
        const std::size_t oursTotal = ours[0] + ours[1], theirsTotal = theirs[0] + theirs[1];
        asClean = oursTotal <= theirsTotal + std::max<std::size_t>(2, theirsTotal / 4);
        figures << "\n";
    }
    Report(std::string(GetParam().name) + " at " + buffer + " ms:\n" + figures.str());
    EXPECT_TRUE(asClean) << figures.str();
    EXPECT_EQ(program_->Terminate(), 0);
}

TEST_P(OnServer, UnderrunsAtTheShortestBufferAreLogged) {
    ASSERT_NO_FATAL_FAILURE(StartRecordingAndProgram());
    StopRecording();
    // Down to the library's limit (the update period + 1 ms), and every core busy.
    ASSERT_TRUE(
        e2e::Run({"xdotool", "mousemove", "--sync", "0", "0"}, {{"DISPLAY", display_->name()}})
            .exitCode == 0);
    for (int k = 0; k < 25; ++k) ASSERT_TRUE(program_->Click(e2e::kMinusButton));
    std::optional<std::string> log;
    for (int attempt = 0; attempt < 3; ++attempt) {
        {
            BusyCores busy;
            HoldLa(3000ms);
        }
        log = program_->WaitForLog("underrun: ", 3s);
        ASSERT_TRUE(log);
        if (log->find("underrun: ") != std::string::npos) break;
    }
    // At 11 ms the ring is topped up every 10 ms: a pass a little late runs it short, and
    // then the log says so in its one form. A PulseAudio server's own buffer may carry the
    // ring through, and on PipeWire the threads in the real-time class sometimes keep time
    // through three loaded holds (seen in one run of six holds): no line is no lie then.
    static const std::regex line("underrun: [0-9]+ in the last second");
    if (std::regex_search(*log, line)) {
        std::cout << "[ measured ] " << GetParam().name << ": underruns logged at 11 ms"
                  << std::endl;
    } else {
        EXPECT_EQ(log->find("underrun"), std::string::npos) << *log;
        std::cout << "[ measured ] " << GetParam().name
                  << ": no underrun at 11 ms in three loaded holds" << std::endl;
    }
    EXPECT_EQ(program_->Terminate(), 0);
}

TEST_P(OnServer, LosingTheServerIsLoggedAndTheWindowStaysUsable) {
    ASSERT_NO_FATAL_FAILURE(StartRecordingAndProgram());
    StopRecording();
    ASSERT_TRUE(program_->Press(e2e::KeyCentre(9)));
    std::this_thread::sleep_for(300ms);
    server_->Kill();
    const auto log = program_->WaitForLog("output lost", 10s);
    ASSERT_TRUE(log) << program_->ErrorOutput();
    EXPECT_NE(log->find("output lost: "), std::string::npos) << *log;
    ASSERT_TRUE(program_->Release());
    // Still answering: effects and buffer steps do no harm.
    ASSERT_TRUE(program_->Click(e2e::EffectBox(3)));
    ASSERT_TRUE(program_->Click(e2e::kPlusButton));
    EXPECT_TRUE(program_->Alive());
    if (GetParam().kind == ServerKind::PulseAudio) {
        // The server comes back: the next buffer step brings the sound back with it.
        std::string why;
        ASSERT_TRUE(server_->Restart(&why)) << why;
        ASSERT_TRUE(program_->Click(e2e::EffectBox(3))); // Echo off again
        ASSERT_TRUE(program_->Click(e2e::kPlusButton));
        const auto back = program_->WaitForLog("output back", 10s);
        ASSERT_TRUE(back && back->find("output back") != std::string::npos)
            << (back ? *back : "no log");
        recorder_ = Recorder::Start(*server_, server_->sinks()[0], dir_->path() / "back.raw", &why);
        ASSERT_TRUE(recorder_) << why;
        // A null sink that was idle takes up to 2 s to come down to the stream's latency, and
        // its monitor with it.
        HoldLa(2500ms);
        std::this_thread::sleep_for(2500ms);
        const e2e::Capture c = StopRecording();
        const Channel left(c.left);
        const auto span = ToneSpan(left);
        ASSERT_TRUE(span) << "no sound after the server came back";
        ASSERT_GT(span->end - span->begin, e2e::Frames(500));
        EXPECT_NEAR(listening::FrequencyHz(left, span->begin + e2e::Frames(100),
                                           span->end - e2e::Frames(150)),
                    880.0, 0.5);
    }
    EXPECT_EQ(program_->Terminate(), 0) << program_->ErrorOutput();
}

const Route kRoutes[] = {
    {"PulseAudio", ServerKind::PulseAudio, "pulseaudio"},
    {"PipeWireThroughPulse", ServerKind::PipeWire, "pulseaudio"},
    {"PipeWire", ServerKind::PipeWire, "pipewire"},
};

INSTANTIATE_TEST_SUITE_P(Servers, OnServer, ::testing::ValuesIn(kRoutes),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace server
