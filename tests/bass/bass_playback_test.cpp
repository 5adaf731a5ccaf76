// What the device plays: SDL's disk driver writes every period the device callback fills to
// a file, so the capture is exactly what a listener would have heard.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <numeric>
#include <thread>

#include "bass.h"
#include "bass_test_support.h"
#include "bass_testing.h"

namespace {

using basstest::DiskCapture;
using basstest::FirstSoundFrame;
using basstest::Source;

// Full-range pseudo-random samples, never zero, so that silence and data never mix up.
std::int16_t Pattern(std::uint64_t frame, int channel) {
    const std::uint32_t x = static_cast<std::uint32_t>(frame * 2654435761u + channel * 40503u);
    return static_cast<std::int16_t>((x >> 16) | 1u);
}

// Frame f of a capture, left and right.
std::array<std::int16_t, 2> FrameOf(const listening::Capture& c, std::size_t f) {
    return {c.left[f], c.right[f]};
}

// Non-silent frames from the first sound on, in order.
std::vector<std::array<std::int16_t, 2>> SoundFrames(const listening::Capture& capture,
                                                     std::size_t* silentFrames = nullptr) {
    std::vector<std::array<std::int16_t, 2>> out;
    std::size_t silent = 0;
    for (std::size_t f = FirstSoundFrame(capture); f < capture.frames(); ++f) {
        if (capture.left[f] == 0 && capture.right[f] == 0) {
            ++silent;
            continue;
        }
        out.push_back(FrameOf(capture, f));
    }
    if (silentFrames) *silentFrames = silent;
    return out;
}

class BassPlayback : public ::testing::Test {
protected:
    void SetUp() override {
        BASS_SetConfig(BASS_CONFIG_UPDATEPERIOD, 10);
        BASS_SetConfig(BASS_CONFIG_BUFFER, 300);
    }
    void TearDown() override {
        BASS_Free();
        BassSetEffectFactoryForTesting(nullptr);
        BassSetConsumeObserverForTesting(nullptr);
    }
    // Opens the device at 44100 Hz; the disk driver runs at the rate asked.
    void Init() {
        ASSERT_TRUE(BASS_Init(-1, 44100, 0, nullptr, nullptr));
        BASS_INFO info{};
        ASSERT_TRUE(BASS_GetInfo(&info));
        ASSERT_EQ(info.freq, 44100u);
    }
    DiskCapture capture;
};

TEST_F(BassPlayback, StreamArrivesSampleExactAfterLeadingSilence) {
    BASS_SetConfig(BASS_CONFIG_BUFFER, 500);
    Init();
    Source source(Pattern);
    basstest::FreeLibraryAtScopeEnd freeFirst;
    const HSTREAM stream = BASS_StreamCreate(44100, 2, 0, Source::Proc, &source);
    ASSERT_TRUE(BASS_ChannelPlay(stream, BASS_FALSE));
    // The ring holds 0.5 s, so 0.9 s served means at least 0.4 s played.
    ASSERT_TRUE(source.waitForFrames(44100 * 9 / 10));
    BASS_INFO info{};
    ASSERT_TRUE(BASS_GetInfo(&info));
    EXPECT_EQ(info.underruns, 0u);
    ASSERT_TRUE(BASS_Free());

    std::size_t silent = 0;
    const auto frames = SoundFrames(capture.load(), &silent);
    EXPECT_EQ(silent, 0u) << "gaps after the stream started";
    ASSERT_GE(frames.size(), 44100u * 4 / 10);
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (frames[i][0] != Pattern(i, 0) || frames[i][1] != Pattern(i, 1)) {
            if (mismatches++ == 0) ADD_FAILURE() << "first difference at frame " << i;
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

// A stream that stalls until the device has run dry: the gap is silence, the underrun is
// counted, and playback resumes where the data left off.
struct StallingSource {
    static DWORD Proc(HSTREAM handle, void* buffer, DWORD length, void* user) {
        auto& self = *static_cast<StallingSource*>(user);
        if (self.calls.fetch_add(1) == 5) {
            std::unique_lock lock(self.mutex);
            // Bounded, so that a failing test cannot hang BASS_Free.
            self.released.wait_for(lock, std::chrono::seconds(20), [&] { return self.release; });
        }
        return Source::Proc(handle, buffer, length, &self.source);
    }
    Source source{Pattern};
    std::atomic<int> calls{0};
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
};

TEST_F(BassPlayback, UnderrunPlaysSilenceCountsAndCarriesOn) {
    BASS_SetConfig(BASS_CONFIG_BUFFER, 50);
    Init();
    StallingSource stalling;
    basstest::FreeLibraryAtScopeEnd freeFirst;
    const HSTREAM stream = BASS_StreamCreate(44100, 2, 0, StallingSource::Proc, &stalling);
    ASSERT_TRUE(BASS_ChannelPlay(stream, BASS_FALSE));
    BASS_INFO info{};
    for (int i = 0; i < 4000; ++i) { // up to 20 s
        ASSERT_TRUE(BASS_GetInfo(&info));
        if (info.underruns > 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GT(info.underruns, 0u);
    {
        std::lock_guard lock(stalling.mutex);
        stalling.release = true;
    }
    stalling.released.notify_all();
    const std::uint64_t servedAtRelease = [&] {
        std::lock_guard lock(stalling.source.mutex);
        return stalling.source.frames;
    }();
    ASSERT_TRUE(stalling.source.waitForFrames(servedAtRelease + 44100 / 5));
    ASSERT_TRUE(BASS_Free());

    std::size_t silent = 0;
    const auto frames = SoundFrames(capture.load(), &silent);
    EXPECT_GT(silent, 0u);
    ASSERT_GT(frames.size(), servedAtRelease + 44100 / 10) << "playback did not resume";
    for (std::size_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(frames[i][0], Pattern(i, 0)) << "frame " << i;
        ASSERT_EQ(frames[i][1], Pattern(i, 1)) << "frame " << i;
    }
}

struct MixCase {
    const char* name;
    std::array<std::int16_t, 2> first, second, expected;
};

void PrintTo(const MixCase& c, std::ostream* os) {
    *os << c.name << ": (" << c.first[0] << ", " << c.first[1] << ") + (" << c.second[0] << ", "
        << c.second[1] << ")";
}

class BassMix : public BassPlayback, public ::testing::WithParamInterface<MixCase> {};

TEST_P(BassMix, TwoStreamsAddWithSaturation) {
    const MixCase& c = GetParam();
    Init();
    Source first(basstest::Constant(c.first[0], c.first[1]));
    Source second(basstest::Constant(c.second[0], c.second[1]));
    basstest::FreeLibraryAtScopeEnd freeFirst;
    const HSTREAM a = BASS_StreamCreate(44100, 2, 0, Source::Proc, &first);
    const HSTREAM b = BASS_StreamCreate(44100, 2, 0, Source::Proc, &second);
    ASSERT_TRUE(BASS_ChannelPlay(a, BASS_FALSE));
    ASSERT_TRUE(BASS_ChannelPlay(b, BASS_FALSE));
    ASSERT_TRUE(second.waitForFrames(44100 * 6 / 10));
    ASSERT_TRUE(BASS_Free());

    // Once both play, each frame is the saturated sum. A frame may hold one stream alone
    // where the other has not started yet or has already stopped at BASS_Free (their rings
    // need not end on the same frame), but never any other value.
    const listening::Capture played = capture.load();
    constexpr std::array<std::int16_t, 2> kSilence{};
    std::size_t longestSum = 0, run = 0;
    for (std::size_t f = FirstSoundFrame(played); f < played.frames(); ++f) {
        const std::array<std::int16_t, 2> frame = FrameOf(played, f);
        if (frame == c.expected) {
            longestSum = std::max(longestSum, ++run);
            continue;
        }
        run = 0;
        ASSERT_TRUE(frame == c.first || frame == c.second || frame == kSilence)
            << "frame " << f << " is (" << frame[0] << ", " << frame[1] << ")";
    }
    EXPECT_GE(longestSum, 44100u / 5) << "the sum never lasted 0.2 s";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BassMix,
    ::testing::Values(MixCase{"Saturates", {30000, -30000}, {10000, -10000}, {32767, -32768}},
                      MixCase{"AddsInRange", {1234, -4321}, {1000, 2000}, {2234, -2321}},
                      MixCase{"FullScaleOpposites", {-32768, 32767}, {32767, -32768}, {-1, -1}}),
    [](const auto& info) { return std::string(info.param.name); });

// The chain's order is tested on the chain itself (chain_test.cpp); here one case shows that
// priorities and removal reach it through the library. Type 0 halves, type 1 adds 0.25
// (8192); the input is 0.25 on the left and -0.25 on the right. Offset (priority 0), halve
// (priority 1) and halve (priority 0, removed again) play halve then offset: 0.375 and 0.125.
// Attach order alone would give 0.25 and 0; the removed halver still running, 0.1875.
TEST_F(BassPlayback, PriorityAndRemovalReachTheChain) {
    BassSetEffectFactoryForTesting(basstest::MakeTestEffect);
    Init();
    Source source(basstest::Constant(8192, -8192));
    basstest::FreeLibraryAtScopeEnd freeFirst;
    const HSTREAM stream = BASS_StreamCreate(44100, 2, 0, Source::Proc, &source);
    const HFX offset = BASS_ChannelSetFX(stream, 1, 0);
    const HFX halve = BASS_ChannelSetFX(stream, 0, 1);
    const HFX removed = BASS_ChannelSetFX(stream, 0, 0);
    ASSERT_NE(offset, 0u);
    ASSERT_NE(halve, 0u);
    ASSERT_NE(removed, 0u);
    ASSERT_TRUE(BASS_ChannelRemoveFX(stream, removed));
    ASSERT_TRUE(BASS_ChannelPlay(stream, BASS_FALSE));
    ASSERT_TRUE(source.waitForFrames(44100 * 7 / 10));
    ASSERT_TRUE(BASS_Free());

    const listening::Capture played = capture.load();
    const std::size_t start = FirstSoundFrame(played);
    ASSERT_GT(played.frames(), start + 44100 / 5);
    // Every frame is the chain's output (or, should the machine stall the update thread,
    // silence); none is the input or another order's result.
    const std::array<std::int16_t, 2> expected{12288, 4096};
    std::size_t matched = 0;
    for (std::size_t f = start; f < played.frames(); ++f) {
        if (played.left[f] == 0 && played.right[f] == 0) continue;
        ASSERT_EQ(FrameOf(played, f), expected) << "frame " << f;
        ++matched;
    }
    EXPECT_GT(matched, 44100u / 5);
}

TEST_F(BassPlayback, ShortCallbackLeavesTheRestSilent) {
    struct HalfSource {
        static DWORD Proc(HSTREAM, void* buffer, DWORD length, void* user) {
            auto* out = static_cast<std::int16_t*>(buffer);
            for (DWORD i = 0; i < length / 2; ++i) out[i] = 1000; // all of it, but only
            static_cast<std::atomic<std::uint64_t>*>(user)->fetch_add(length);
            return length / 8 * 4; // half (in whole frames) is reported
        }
    };
    Init();
    std::atomic<std::uint64_t> bytesAsked{0};
    basstest::FreeLibraryAtScopeEnd freeFirst;
    const HSTREAM stream = BASS_StreamCreate(44100, 2, 0, HalfSource::Proc, &bytesAsked);
    ASSERT_TRUE(BASS_ChannelPlay(stream, BASS_FALSE));
    // Served 1 s while 0.3 s sits in the ring: at least 0.7 s played.
    for (int i = 0; i < 4000 && bytesAsked.load() < 44100 * 4; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(BASS_Free());

    const listening::Capture played = capture.load();
    std::size_t sound = 0, silent = 0;
    for (std::size_t f = FirstSoundFrame(played); f < played.frames(); ++f) {
        const std::int16_t l = played.left[f], r = played.right[f];
        if (l == 1000 && r == 1000) {
            ++sound;
        } else {
            ASSERT_TRUE(l == 0 && r == 0) << "frame " << f << ": " << l << ", " << r;
            ++silent;
        }
    }
    ASSERT_GT(sound + silent, 44100u / 2);
    EXPECT_NEAR(static_cast<double>(sound) / (sound + silent), 0.5, 0.1);
}

// A 22050 Hz mono stream on the 44100 Hz device: the same tone, on both channels.
TEST_F(BassPlayback, MonoStreamAtAnotherRateKeepsItsPitch) {
    Init();
    Source source(
        [](std::uint64_t frame, int) {
            return static_cast<std::int16_t>(
                std::lround(10000.0 * std::sin(2.0 * M_PI * 1000.0 * frame / 22050.0)));
        },
        1);
    basstest::FreeLibraryAtScopeEnd freeFirst;
    const HSTREAM stream = BASS_StreamCreate(22050, 1, 0, Source::Proc, &source);
    ASSERT_TRUE(BASS_ChannelPlay(stream, BASS_FALSE));
    ASSERT_TRUE(source.waitForFrames(22050 * 7 / 10));
    ASSERT_TRUE(BASS_Free());

    const listening::Capture played = capture.load();
    const std::size_t start = FirstSoundFrame(played) + 100;
    constexpr std::size_t kFrames = 44100 / 4; // 250 periods of 1 kHz
    ASSERT_GE(played.frames(), start + kFrames);
    EXPECT_EQ(listening::CountDifferences(played.left, played.right, start, start + kFrames), 0u)
        << "the channels differ";
    // The crossing between the frame before the range and its first frame counts too.
    EXPECT_NEAR(
        static_cast<double>(listening::RisingCrossings(played.left, start - 1, start + kFrames)),
        250, 1);
    EXPECT_NEAR(listening::FrequencyHz(played.left, start, start + kFrames), 1000.0, 0.5);
    EXPECT_NEAR(listening::Rms(played.left, start, start + kFrames), 10000 / std::sqrt(2.0),
                10000 * 0.02);
}

// How long a sample waits between leaving the stream callback and the device taking it, on
// both drivers: no longer than the ring holds. The wait is counted in frames the device
// takes meanwhile, so that a device running slow (a loaded machine, a sanitizer) does not
// enter the figure; the wall-clock delay is reported beside it.
struct Stamp {
    std::uint64_t frames;
    std::int64_t ns;
};
constexpr std::size_t kMaxStamps = 8192;
std::array<std::atomic<std::uint64_t>, kMaxStamps> gConsumedFrames;
std::array<std::atomic<std::int64_t>, kMaxStamps> gConsumedNs;
std::atomic<std::size_t> gConsumedCount{0};

std::int64_t NowNs() {
    return std::chrono::steady_clock::now().time_since_epoch().count();
}

void RecordConsumed(HSTREAM, std::uint64_t frames) {
    const std::size_t i = gConsumedCount.load(std::memory_order_relaxed);
    if (i >= kMaxStamps) return;
    gConsumedFrames[i].store(frames, std::memory_order_relaxed);
    gConsumedNs[i].store(NowNs(), std::memory_order_relaxed);
    gConsumedCount.store(i + 1, std::memory_order_release);
}

struct TimedSource {
    static DWORD Proc(HSTREAM handle, void* buffer, DWORD length, void* user) {
        auto& self = *static_cast<TimedSource*>(user);
        const DWORD written = Source::Proc(handle, buffer, length, &self.source);
        std::lock_guard lock(self.source.mutex);
        self.produced.push_back({self.source.frames, NowNs()});
        return written;
    }
    Source source{Pattern};
    std::vector<Stamp> produced; // under source.mutex
};

class BassLatency : public BassPlayback, public ::testing::WithParamInterface<const char*> {};

TEST_P(BassLatency, DelayFromCallbackToDeviceIsBounded) {
    constexpr int kBufferMs = 100;
    constexpr int kUpdateMs = 50;
    if (std::string(GetParam()) == "dummy") basstest::UseDummyDriver();
    BASS_SetConfig(BASS_CONFIG_UPDATEPERIOD, kUpdateMs);
    BASS_SetConfig(BASS_CONFIG_BUFFER, kBufferMs);
    ASSERT_TRUE(BASS_Init(-1, 44100, BASS_DEVICE_LATENCY, nullptr, nullptr));
    BASS_INFO info{};
    ASSERT_TRUE(BASS_GetInfo(&info));
    // Opening does not wait for the latency: it is measured while the device plays.
    EXPECT_TRUE(info.flags & BASS_INFO_LATENCY_PENDING);
    const double periodFrames = BassDevicePeriodFramesForTesting();
    const double periodMs = periodFrames * 1000.0 / info.freq;

    gConsumedCount.store(0);
    BassSetConsumeObserverForTesting(RecordConsumed);
    TimedSource timed;
    basstest::FreeLibraryAtScopeEnd freeFirst;
    const HSTREAM stream = BASS_StreamCreate(info.freq, 2, 0, TimedSource::Proc, &timed);
    ASSERT_TRUE(BASS_ChannelPlay(stream, BASS_FALSE));
    ASSERT_TRUE(timed.source.waitForFrames(info.freq * 12 / 10));
    BassSetConsumeObserverForTesting(nullptr);
    ASSERT_TRUE(BASS_GetInfo(&info)); // by now the figure is in
    EXPECT_FALSE(info.flags & BASS_INFO_LATENCY_PENDING);
    ASSERT_TRUE(BASS_Free());

    // For each callback, its newest frame: how many frames had the device taken when it was
    // made, and when did the device take it?
    const std::size_t consumed = gConsumedCount.load(std::memory_order_acquire);
    const auto ringFrames =
        static_cast<double>(BASS_GetConfig(BASS_CONFIG_BUFFER)) * info.freq / 1000.0;
    const double updateFrames = kUpdateMs * info.freq / 1000.0;
    std::vector<double> waitsFrames, delaysMs;
    std::size_t taken = 0;  // first stamp at or after the frame
    std::size_t before = 0; // stamps before the frame was made
    for (const Stamp& made : timed.produced) {
        while (taken < consumed && gConsumedFrames[taken].load() < made.frames) ++taken;
        if (taken == consumed) break;
        while (before < consumed && gConsumedNs[before].load() <= made.ns) ++before;
        const double takenBefore = before == 0 ? 0.0 : gConsumedFrames[before - 1].load();
        waitsFrames.push_back(static_cast<double>(made.frames) - takenBefore);
        delaysMs.push_back((gConsumedNs[taken].load() - made.ns) / 1e6);
    }
    ASSERT_GE(waitsFrames.size(), 10u);
    // The observer runs after each device period, so the count it saw last may lag the
    // device by one period.
    for (std::size_t i = 0; i < waitsFrames.size(); ++i) {
        EXPECT_LE(waitsFrames[i], ringFrames + periodFrames) << "callback " << i;
    }
    std::vector<double> sorted = delaysMs;
    std::sort(sorted.begin(), sorted.end());
    const double shortestWait = *std::min_element(waitsFrames.begin(), waitsFrames.end());
    const double longestWait = *std::max_element(waitsFrames.begin(), waitsFrames.end());
    RecordProperty("delay_min_ms", std::to_string(sorted.front()));
    RecordProperty("delay_median_ms", std::to_string(sorted[sorted.size() / 2]));
    RecordProperty("delay_max_ms", std::to_string(sorted.back()));
    RecordProperty("info_latency_ms", std::to_string(info.latency));
    RecordProperty("info_minbuf_ms", std::to_string(info.minbuf));
    std::printf("%s: device period %.2f ms, wait %.0f..%.0f frames (ring %.0f), delay %.1f..%.1f "
                "ms (median %.1f); info latency %u ms, minbuf %u ms\n",
                GetParam(), periodMs, shortestWait, longestWait, ringFrames, sorted.front(),
                sorted.back(), sorted[sorted.size() / 2], info.latency, info.minbuf);
    // Newly made data waits behind a ring topped up within the last pass.
    EXPECT_GE(shortestWait, ringFrames - updateFrames - periodFrames);
    // The device's own latency is measured, and is not the stream's buffer. (How many
    // periods it comes to is a figure of the machine's timing: a loaded machine read 27 ms
    // where a quiet one reads 12; the estimate itself is tested on made-up stamps.)
    EXPECT_GE(info.latency, 1u);
    EXPECT_LT(info.latency, static_cast<DWORD>(kBufferMs));
}

INSTANTIATE_TEST_SUITE_P(Drivers, BassLatency, ::testing::Values("disk", "dummy"),
                         [](const auto& info) { return std::string(info.param); });

// Playing a playing stream again: without restart nothing changes; with restart what its
// ring held is dropped and the sound goes on with the source's next frames, never
// repeating one.
struct PlayAgainCase {
    const char* name;
    BOOL restart;
    std::size_t minDroppedFrames, maxDroppedFrames;
};

void PrintTo(const PlayAgainCase& c, std::ostream* os) {
    *os << c.name;
}

class BassPlayAgain : public BassPlayback, public ::testing::WithParamInterface<PlayAgainCase> {};

TEST_P(BassPlayAgain, RestartDropsWhatTheRingHeld) {
    const PlayAgainCase& c = GetParam();
    BASS_SetConfig(BASS_CONFIG_BUFFER, 200); // 8820 frames in the ring
    Init();
    Source source(Pattern);
    basstest::FreeLibraryAtScopeEnd freeFirst;
    const HSTREAM stream = BASS_StreamCreate(44100, 2, 0, Source::Proc, &source);
    ASSERT_TRUE(BASS_ChannelPlay(stream, BASS_FALSE));
    ASSERT_TRUE(source.waitForFrames(44100 / 2));
    ASSERT_TRUE(BASS_ChannelPlay(stream, c.restart));
    ASSERT_TRUE(source.waitForFrames(44100));
    ASSERT_TRUE(BASS_Free());

    // The frames played are the source's, in order, with at most one jump forward.
    const auto frames = SoundFrames(capture.load());
    ASSERT_GT(frames.size(), 44100u / 2);
    const auto isFrame = [&](std::size_t at, std::uint64_t source) {
        return frames[at][0] == Pattern(source, 0) && frames[at][1] == Pattern(source, 1);
    };
    std::uint64_t next = 0;
    std::size_t dropped = 0;
    for (std::size_t i = 0; i < frames.size(); ++i, ++next) {
        if (isFrame(i, next)) continue;
        ASSERT_EQ(dropped, 0u) << "a second jump at frame " << i;
        std::uint64_t ahead = next + 1;
        while (ahead < next + 44100 && !isFrame(i, ahead)) ++ahead;
        ASSERT_LT(ahead, next + 44100) << "frame " << i << " is none of the next second's";
        dropped = static_cast<std::size_t>(ahead - next);
        next = ahead;
    }
    EXPECT_GE(dropped, c.minDroppedFrames);
    EXPECT_LE(dropped, c.maxDroppedFrames);
}

// With restart the ring was full but for what the device took since the last pass (10 ms,
// more when the machine delays the update thread).
INSTANTIATE_TEST_SUITE_P(Cases, BassPlayAgain,
                         ::testing::Values(PlayAgainCase{"WithoutRestart", BASS_FALSE, 0, 0},
                                           PlayAgainCase{"WithRestart", BASS_TRUE, 8820 / 2, 8820}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
