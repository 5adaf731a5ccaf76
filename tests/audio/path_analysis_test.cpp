// What the path measurements hear: frames put on the clock from their blocks' arrivals, the
// first loud sample of a burst, and the breaks in a held tone.
#include "path_analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

constexpr double kRate = 44100;

// ---- Frames on the clock -----------------------------------------------------------------

struct ClockCase {
    const char* name;
    double sourcePpm;    // how fast the source's clock runs against ours
    double leastDelayMs; // of a block's arrival after its last frame
    double mostDelayMs;
    double seconds;
};

class FrameClockCases : public ::testing::TestWithParam<ClockCase> {};

// Blocks of 88 frames arrive each a random while after their last frame was recorded, one in
// eight at the least delay: every frame's time is found within that least delay and a
// quarter of a millisecond, over the whole recording, also when the clocks drift apart.
TEST_P(FrameClockCases, FindsWhenEachFrameWasRecorded) {
    const ClockCase& c = GetParam();
    const double framePeriodNs = 1e9 / (kRate * (1 + c.sourcePpm * 1e-6));
    const std::int64_t startNs = 5'000'000'000;
    std::mt19937 random(7);
    std::uniform_real_distribution<double> delay(c.leastDelayMs, c.mostDelayMs);
    path::FrameClock clock(kRate, static_cast<std::uint64_t>(kRate));
    const auto total = static_cast<std::uint64_t>(c.seconds * kRate);
    int block = 0;
    for (std::uint64_t end = 88; end <= total; end += 88, ++block) {
        const double ms = block % 8 == 0 ? c.leastDelayMs : delay(random);
        clock.add({end, startNs + std::llround(double(end) * framePeriodNs + ms * 1e6)});
    }
    for (std::uint64_t frame = 1000; frame < total - 1000; frame += 4410) {
        const double trueNs = startNs + double(frame) * framePeriodNs;
        const auto found = clock.recordedAtNs(frame);
        ASSERT_TRUE(found) << frame;
        const double errorMs = (double(*found) - trueNs) / 1e6;
        EXPECT_GE(errorMs, c.leastDelayMs - 0.25) << "frame " << frame;
        EXPECT_LE(errorMs, c.leastDelayMs + 0.25) << "frame " << frame;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, FrameClockCases,
                         ::testing::Values(ClockCase{"punctual", 0, 0.1, 0.1, 5},
                                           ClockCase{"jittery", 0, 0.3, 6.0, 10},
                                           ClockCase{"sourceFast", 200, 0.3, 6.0, 30},
                                           ClockCase{"sourceSlow", -200, 0.3, 6.0, 30}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FrameClock, SaysNothingWhereNoBlockHasArrived) {
    path::FrameClock clock(kRate, 1000);
    EXPECT_FALSE(clock.recordedAtNs(10));
    clock.add({88, 1'000'000});
    EXPECT_TRUE(clock.recordedAtNs(10));
    EXPECT_FALSE(clock.recordedAtNs(5000));
}

// ---- Bursts and breaks -------------------------------------------------------------------

// 880 Hz at peak 7000 (the tone the program plays) over [from, to), silence elsewhere.
std::vector<std::int16_t> Tone(std::size_t frames, std::size_t from, std::size_t to) {
    std::vector<std::int16_t> stereo(2 * frames, 0);
    for (std::size_t f = from; f < to && f < frames; ++f) {
        const auto s = static_cast<std::int16_t>(
            std::lrint(7000 * std::sin(2 * M_PI * 880 * double(f - from) / kRate)));
        stereo[2 * f] = stereo[2 * f + 1] = s;
    }
    return stereo;
}

TEST(Bursts, TheFirstLoudSampleIsTheBurstsStart) {
    const auto stereo = Tone(20000, 12345, 16000);
    // Sample 0 of the sine is 0; the next is 7000 sin(2 pi 880 / 44100) = 874.
    EXPECT_EQ(path::FirstLoudFrame(stereo, 0, 20000, 200), 12346u);
    EXPECT_EQ(path::FirstLoudFrame(stereo, 0, 12000, 200), std::nullopt);
    EXPECT_EQ(path::PeakLevel(stereo, 0, 12345), 0);
    EXPECT_NEAR(path::PeakLevel(stereo, 12345, 16000), 7000, 2);
}

struct BreakCase {
    const char* name;
    std::vector<std::pair<std::size_t, std::size_t>> gaps; // silenced frames [from, to)
    std::vector<std::pair<std::size_t, std::size_t>> cuts; // frames [from, to) left out
    int breaks;
    std::size_t longestGap;
};

class BreakCases : public ::testing::TestWithParam<BreakCase> {};

// A millisecond (44 frames) under half the tone's level is a gap, a piece of the tone left
// out a jump; the sine's own dips through zero and its own steps are neither, and what comes
// within 20 ms is one break.
TEST_P(BreakCases, CountsTheBreaksInAHeldTone) {
    auto stereo = Tone(44100, 0, 44100);
    for (const auto& [from, to] : GetParam().gaps)
        for (std::size_t f = from; f < to; ++f) stereo[2 * f] = stereo[2 * f + 1] = 0;
    for (const auto& [from, to] : GetParam().cuts)
        stereo.erase(stereo.begin() + 2 * from, stereo.begin() + 2 * to);
    const path::BreakRule rule{3500, 44, 1800, 882};
    const path::Breaks found = path::FindBreaks(stereo, 0, 44100, rule);
    EXPECT_EQ(found.count, GetParam().breaks);
    // The sine's own dip beside a gap may add a few frames to it.
    EXPECT_GE(found.longestGapFrames, GetParam().longestGap);
    EXPECT_LE(found.longestGapFrames, GetParam().longestGap + 16);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BreakCases,
    ::testing::Values(BreakCase{"clean", {}, {}, 0, 0},
                      BreakCase{"halfMillisecondGap", {{1000, 1022}}, {}, 1, 0},
                      BreakCase{"oneDropout", {{1000, 1101}}, {}, 1, 101},
                      BreakCase{"twoDropouts", {{1000, 1101}, {30000, 30200}}, {}, 2, 200},
                      BreakCase{"gapAtTheEnd", {{44000, 44100}}, {}, 1, 100},
                      BreakCase{"aPieceLeftOut", {}, {{5000, 5013}}, 1, 0},
                      BreakCase{"twoCutsIn20ms", {}, {{5000, 5013}, {5400, 5413}}, 1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Figures -----------------------------------------------------------------------------

TEST(Figures, SummaryAndJson) {
    const path::Summary s = path::Summarise({31.0, 29.0, 40.5, 30.0});
    EXPECT_EQ(s.count, 4u);
    EXPECT_DOUBLE_EQ(s.medianMs, 30.5);
    EXPECT_DOUBLE_EQ(s.minMs, 29.0);
    EXPECT_DOUBLE_EQ(s.spreadMs, 11.5);
    EXPECT_EQ(path::JsonString("Monitor of \"A\"\\\n"), "\"Monitor of \\\"A\\\"\\\\\\u000a\"");
    EXPECT_EQ(path::JsonNumber(std::nullopt), "null");
    EXPECT_EQ(path::JsonNumber(27.25), "27.2");
    EXPECT_EQ(path::JsonInteger(std::nullopt), "null");
}

} // namespace
