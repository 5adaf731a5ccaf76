// Recording a server's source through our own clients, as a latency measurement does: the
// monitor of the sink the library plays on holds what it plays, at its level, and its blocks
// arrive at the rate the sink plays them in real time.
#include "on_private_server.h"

#include "bass.h"
#include "listen.h"
#include "listing.h"
#include "output_rate.h"
#include "synth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace server {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRateHz = 44100;
constexpr int kToneVoice = 9; // 880 Hz

void UseServer(const SoundServer& server, const Route& route) {
    for (const auto& [name, value] : server.clientEnv()) setenv(name.c_str(), value.c_str(), 1);
    setenv("SDL_AUDIODRIVER", route.driver, 1);
}

// Frames per second of arrival time that the stamps' least-squares line says.
double ArrivalRateHz(const std::vector<bass::CaptureStamp>& stamps) {
    const double n = static_cast<double>(stamps.size());
    double meanT = 0, meanF = 0;
    for (const auto& s : stamps) {
        meanT += (s.arrivedNs - stamps[0].arrivedNs) / 1e9 / n;
        meanF += static_cast<double>(s.endFrame) / n;
    }
    double covariance = 0, variance = 0;
    for (const auto& s : stamps) {
        const double t = (s.arrivedNs - stamps[0].arrivedNs) / 1e9 - meanT;
        covariance += t * (static_cast<double>(s.endFrame) - meanF);
        variance += t * t;
    }
    return variance > 0 ? covariance / variance : 0;
}

// The tone in a recording: the longest stretch of sound (a voice left fading by a test before
// in the same process sounds first).
std::optional<listening::Segment> LongestSound(const listening::Channel& x) {
    const auto segments = listening::SoundSegments(x, 0, x.size(), kRateHz / 100);
    if (segments.empty()) return std::nullopt;
    return *std::max_element(segments.begin(), segments.end(),
                             [](auto a, auto b) { return a.end - a.begin < b.end - b.begin; });
}

// The 50 ms blocks from `from` to `to`, and how many of them hold the tone's pitch at the
// level played on every channel given; what the others held, for the message.
struct BlocksHeld {
    std::size_t blocks = 0, holding = 0;
    std::string heard;
};
constexpr std::size_t kBlock = kRateHz / 20;

BlocksHeld BlocksHoldingTone(const std::vector<const listening::Channel*>& channels,
                             std::size_t from, std::size_t to) {
    const double pitchHz = VoicePitchHz(kToneVoice);
    const auto near = [](double x, double want, double within) {
        return std::abs(x - want) <= within;
    };
    BlocksHeld held;
    for (std::size_t at = from; at + kBlock <= to; at += kBlock, ++held.blocks) {
        bool holds = true;
        std::string block = " " + std::to_string(at) + ":";
        for (const listening::Channel* x : channels) {
            const double hz = listening::FrequencyHz(*x, at, at + kBlock);
            const double level = listening::ToneAmplitude(*x, pitchHz, at, at + kBlock);
            holds = holds && near(hz, pitchHz, 1.0) &&
                    near(level, kSineAmplitude, kSineAmplitude * 0.03);
            block += " " + std::to_string(hz) + " Hz at " + std::to_string(level);
        }
        if (holds)
            ++held.holding;
        else
            held.heard += block + ";";
    }
    return held;
}

// Reads `frames` recorded frames, a little at a time as a measurement would, and the stamps
// that came with them; fewer when the recording stops or 10 s pass.
std::vector<std::int16_t> Record(bass::Capture& capture, std::size_t frames,
                                 std::vector<bass::CaptureStamp>* stamps) {
    std::vector<std::int16_t> recorded(frames * 2);
    std::size_t got = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (got < frames && Clock::now() < deadline && !capture.lost(nullptr)) {
        got += capture.read(recorded.data() + got * 2, frames - got);
        bass::CaptureStamp batch[64];
        while (const std::size_t n = capture.readStamps(batch, 64))
            stamps->insert(stamps->end(), batch, batch + n);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    recorded.resize(got * 2);
    return recorded;
}

// The library is pointed at the server.
class RecordingOnServer : public OnPrivateServer {
protected:
    void StartServer(int sinks) {
        OnPrivateServer::StartServer(sinks);
        if (server_) UseServer(*server_, GetParam());
    }
    // The library plays the 880 Hz voice on that device until the test ends.
    void PlayToneOn(int device) {
        ASSERT_TRUE(BASS_Init(device, kRateHz, 0, nullptr, nullptr))
            << BASS_ErrorGetCode() << " " << BASS_ErrorGetReason();
        initialised_ = true;
        BuildSineTable();
        SetOutputRate(kRateHz);
        const HSTREAM stream = BASS_StreamCreate(kRateHz, 2, 0, &RenderStream, nullptr);
        ASSERT_TRUE(BASS_ChannelPlay(stream, BASS_FALSE));
        StartVoice(kToneVoice);
    }
    // Before the server goes.
    void TearDown() override {
        if (!initialised_) return;
        ReleaseVoice(kToneVoice);
        BASS_Free();
    }

private:
    bool initialised_ = false;
};

class CaptureOnServer : public RecordingOnServer {};

TEST_P(CaptureOnServer, TheOutputsMonitorHoldsItsToneAtRealTime) {
    StartServer(1);
    if (!server_) return;

    ASSERT_NO_FATAL_FAILURE(PlayToneOn(1));

    std::string reason;
    auto capture = bass::OpenCapture(bass::CaptureRequest{}, &reason);
    ASSERT_NE(capture, nullptr) << reason;
    EXPECT_TRUE(capture->isMonitor());
    EXPECT_EQ(capture->rateHz(), static_cast<std::uint32_t>(kRateHz));
    EXPECT_GE(capture->reportedLatencyMs(), 0.0);

    constexpr std::size_t kWanted = kRateHz * 3 / 2;
    std::vector<bass::CaptureStamp> stamps;
    const std::vector<std::int16_t> recorded = Record(*capture, kWanted, &stamps);
    const std::size_t got = recorded.size() / 2;
    ASSERT_FALSE(capture->lost(&reason)) << reason;
    ASSERT_EQ(got, kWanted) << "the monitor sent " << got << " frames in 10 s";
    EXPECT_EQ(capture->droppedFrames(), 0u);

    const auto left = listening::Channel::Interleaved(recorded, 2, 0, kRateHz);
    const auto right = listening::Channel::Interleaved(recorded, 2, 1, kRateHz);
    // The tone reaches the monitor behind the library's buffer.
    const auto tone = LongestSound(left);
    ASSERT_TRUE(tone) << "no tone in the recording";
    // From 0.3 s on (the graph may break the output for a few ms as the recording joins it),
    // in 50 ms blocks: most hold the tone at the level played, whatever break of the output
    // a loaded machine (or a sanitizer's) puts into the rest.
    const std::size_t from = std::max<std::size_t>(tone->begin + kBlock, kRateHz * 3 / 10);
    ASSERT_GE(tone->end, from + 8 * kBlock)
        << "the tone sounded " << (tone->end - tone->begin) << " frames of " << kWanted;
    const BlocksHeld held = BlocksHoldingTone({&left, &right}, from, tone->end);
    EXPECT_GE(held.holding * 4, held.blocks * 3)
        << held.holding << " of " << held.blocks << " blocks hold " << VoicePitchHz(kToneVoice)
        << " Hz at " << kSineAmplitude << ";" << held.heard;

    // The blocks come as the sink plays them: in real time, whatever the server's blocks.
    ASSERT_GE(stamps.size(), 10u);
    for (std::size_t i = 1; i < stamps.size(); ++i) {
        ASSERT_GT(stamps[i].endFrame, stamps[i - 1].endFrame) << "stamp " << i;
        ASSERT_GE(stamps[i].arrivedNs, stamps[i - 1].arrivedNs) << "stamp " << i;
    }
    EXPECT_GE(stamps.back().endFrame, got) << "the stamps count fewer frames than were read";
    // From the fifth of a second on: the first blocks may come together as the stream starts.
    std::vector<bass::CaptureStamp> steady;
    for (const auto& s : stamps)
        if (s.endFrame > static_cast<std::uint64_t>(kRateHz / 5)) steady.push_back(s);
    const double rateHz = ArrivalRateHz(steady);
    std::printf("[ measured ] %s: %zu blocks of %.1f frames on average, arriving at %.0f Hz; "
                "the source's latency %.1f ms\n",
                GetParam().name, stamps.size(),
                static_cast<double>(stamps.back().endFrame) / static_cast<double>(stamps.size()),
                rateHz, capture->reportedLatencyMs());
    EXPECT_NEAR(rateHz, kRateHz, kRateHz * 0.01);
}

INSTANTIATE_TEST_SUITE_P(Servers, CaptureOnServer, ::testing::ValuesIn(kRoutes),
                         [](const auto& info) { return std::string(info.param.name); });

class InputsOnServer : public RecordingOnServer {};

TEST_P(InputsOnServer, EveryOutputsMonitorIsListedAndUnknownNamesAreRefused) {
    StartServer(2);
    if (!server_) return;

    std::vector<bass::InputListing> inputs;
    std::string reason;
    ASSERT_TRUE(bass::ListInputs(&inputs, &reason)) << reason;
    // A sink's monitor is "<sink>.monitor" on every route, as pactl names it.
    const auto monitorOf = [&](const std::string& sink) -> const bass::InputListing* {
        for (const auto& input : inputs)
            if (input.isMonitor && input.id == sink + ".monitor") return &input;
        return nullptr;
    };
    for (const std::string& sink : server_->sinks())
        EXPECT_NE(monitorOf(sink), nullptr) << "no monitor of " << sink << " listed";
    const bass::InputListing* second = monitorOf(server_->sinks()[1]);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second->name, "") << "the monitor has no description";

    bass::CaptureRequest request;
    request.source = "no-such-input";
    EXPECT_EQ(bass::OpenCapture(request, &reason), nullptr);
    EXPECT_EQ(reason,
              "no input is named \"no-such-input\" (klavetta --list-inputs shows the names)");

    // The library's output is not open: there is no sink to take the monitor of.
    reason.clear();
    EXPECT_EQ(bass::OpenCapture(bass::CaptureRequest{}, &reason), nullptr);
    EXPECT_NE(reason, "");

    // A listed input opens by its description as by its id.
    request.source = second->name;
    auto capture = bass::OpenCapture(request, &reason);
    ASSERT_NE(capture, nullptr) << reason;
    EXPECT_EQ(capture->source(), second->id);
    EXPECT_TRUE(capture->isMonitor());
}

// The monitor recorded is that of the sink the output plays on, not the default one.
TEST_P(InputsOnServer, TheOutputsMonitorIsThatOfTheSinkItPlaysOn) {
    StartServer(2);
    if (!server_) return;
    DWORD second = 0;
    BASS_DEVICEINFO info{};
    for (DWORD k = 1; BASS_GetDeviceInfo(k, &info); ++k)
        if (std::string(info.name) == "Null-Output-2") second = k;
    ASSERT_GT(second, 0u) << "the second sink is not listed";

    ASSERT_NO_FATAL_FAILURE(PlayToneOn(static_cast<int>(second)));
    std::string reason;
    auto capture = bass::OpenCapture(bass::CaptureRequest{}, &reason);
    ASSERT_NE(capture, nullptr) << reason;
    EXPECT_NE(capture->source().find(server_->sinks()[1]), std::string::npos) << capture->source();

    std::vector<bass::CaptureStamp> stamps;
    constexpr std::size_t kWanted = kRateHz * 3 / 2;
    const std::vector<std::int16_t> recorded = Record(*capture, kWanted, &stamps);
    const auto left = listening::Channel::Interleaved(recorded, 2, 0, kRateHz);
    ASSERT_EQ(left.size(), kWanted);
    // Behind the library's buffer (half a second, and more when a sanitizer slows the start),
    // the tone, most of its 50 ms blocks at the level played.
    const auto tone = LongestSound(left);
    ASSERT_TRUE(tone) << "no tone on " << capture->source();
    const std::size_t from = tone->begin + kBlock;
    ASSERT_GE(tone->end, from + 6 * kBlock)
        << "the tone sounded " << (tone->end - tone->begin) << " frames of " << kWanted;
    const BlocksHeld held = BlocksHoldingTone({&left}, from, tone->end);
    EXPECT_GE(held.holding * 4, held.blocks * 3)
        << held.holding << " of " << held.blocks << " blocks hold " << kSineAmplitude << ";"
        << held.heard;
}

INSTANTIATE_TEST_SUITE_P(Servers, InputsOnServer, ::testing::ValuesIn(kRoutes),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace server
