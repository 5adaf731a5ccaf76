// The chain's 16-bit <-> float conversion, its block handling, and what a listener hears
// when an effect is switched on or off a playing stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <iostream>
#include <limits>
#include <numbers>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "bass_test_support.h"
#include "chain.h"
#include "listen.h"

namespace {

constexpr double kRate = 44100.0;
constexpr std::size_t kBlock = 441; // the library's 10 ms update period at 44.1 kHz

std::int16_t ThroughGain(std::int16_t sample, float gain) {
    bass::EffectChain chain(kRate, 1, 16);
    auto effect = std::make_unique<basstest::GainEffect>(gain);
    effect->prepare(kRate, 1);
    chain.insert(1, 0, std::move(effect));
    chain.process(&sample, 1);
    return sample;
}

TEST(EffectChain, RoundsToNearestAndSaturates) {
    struct Case {
        std::int16_t in;
        float gain;
        std::int16_t out;
    };
    constexpr float kInf = std::numeric_limits<float>::infinity();
    const Case cases[] =
        {
            {3, 0.5f, 2},         {-3, 0.5f, -2},         {7, 0.5f, 4},
            {-7, 0.5f, -4},       {10000, 4.0f, 32767},   {-10000, 4.0f, -32768},
            {32767, 1.0f, 32767}, {-32768, 1.0f, -32768}, {1, 1e30f, 32767},
            {-1, kInf, -32768},   {0, kInf, 0}, // 0 * inf is NaN: silence, not a wrapped value
        };
    for (const Case& c : cases) {
        EXPECT_EQ(ThroughGain(c.in, c.gain), c.out) << c.in << " * " << c.gain;
    }
}

TEST(EffectChain, UnityEffectKeepsEverySampleValue) {
    std::vector<std::int16_t> all;
    for (int v = -32768; v <= 32767; ++v) all.push_back(static_cast<std::int16_t>(v));
    bass::EffectChain chain(kRate, 2, all.size() / 2);
    auto effect = std::make_unique<basstest::GainEffect>(1.0f);
    effect->prepare(kRate, 2);
    chain.insert(7, 0, std::move(effect));
    std::vector<std::int16_t> processed = all;
    chain.process(processed.data(), processed.size() / 2);
    EXPECT_EQ(processed, all);
}

TEST(EffectChain, GivesEffectsFramesAndLetsThemGo) {
    // Mono: 5 frames are 5 samples; the sixth sample is not the chain's to touch.
    bass::EffectChain chain(22050, 1, 5);
    auto offset = std::make_unique<basstest::OffsetEffect>(0.25f);
    offset->prepare(22050, 1);
    chain.insert(3, 0, std::move(offset));
    std::vector<std::int16_t> block(6, 0);
    chain.process(block.data(), 5);
    EXPECT_EQ(block, (std::vector<std::int16_t>{8192, 8192, 8192, 8192, 8192, 0}));

    EXPECT_FALSE(chain.remove(99));
    EXPECT_TRUE(chain.remove(3));
    EXPECT_FALSE(chain.remove(3)) << "the handle lives on after remove";
    // It fades out over 8 ms (176 frames here), then the chain hands it back.
    EXPECT_TRUE(chain.collect().empty());
    for (int i = 0; i < 36; ++i) chain.process(block.data(), 5);
    EXPECT_EQ(chain.collect().size(), 1u);
    EXPECT_TRUE(chain.empty());
    block.assign(6, 0);
    chain.process(block.data(), 5); // nothing left to run
    EXPECT_EQ(block[0], 0);
}

// Effects whose order shows: type 0 halves, type 1 adds 0.25 (8192). The input is 0.25 on
// the left and -0.25 on the right; every frame of the first 100 ms is the chain's output, so
// no effect runs out of order, late or after its removal.
struct OrderCase {
    const char* name;
    std::vector<std::pair<unsigned, int>> attach; // type, priority, in attach order
    int removeIndex;                              // an attached effect to remove again, or -1
    std::array<std::int16_t, 2> expected;
};

void PrintTo(const OrderCase& c, std::ostream* os) {
    *os << c.name;
}

class ChainOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(ChainOrder, PriorityOrdersTheChain) {
    const OrderCase& c = GetParam();
    bass::EffectChain chain(kRate, 2, kBlock);
    for (std::size_t i = 0; i < c.attach.size(); ++i) {
        auto effect = basstest::MakeTestEffect(c.attach[i].first);
        ASSERT_TRUE(effect);
        effect->prepare(kRate, 2);
        chain.insert(static_cast<std::uint32_t>(i + 1), c.attach[i].second, std::move(effect));
    }
    if (c.removeIndex >= 0) {
        ASSERT_TRUE(chain.remove(static_cast<std::uint32_t>(c.removeIndex + 1)));
    }
    for (int b = 0; b < 10; ++b) {
        std::vector<std::int16_t> block(2 * kBlock);
        for (std::size_t f = 0; f < kBlock; ++f) {
            block[2 * f] = 8192;
            block[2 * f + 1] = -8192;
        }
        chain.process(block.data(), kBlock);
        for (std::size_t f = 0; f < kBlock; ++f) {
            ASSERT_EQ(block[2 * f], c.expected[0]) << "block " << b << ", frame " << f;
            ASSERT_EQ(block[2 * f + 1], c.expected[1]) << "block " << b << ", frame " << f;
        }
    }
    EXPECT_EQ(chain.collect().size(), c.removeIndex >= 0 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChainOrder,
    ::testing::Values(
        OrderCase{"HalveThenAdd", {{0, 0}, {1, 0}}, -1, {12288, 4096}},
        OrderCase{"AddThenHalve", {{1, 0}, {0, 0}}, -1, {8192, 0}},
        OrderCase{"HigherPriorityFirst", {{1, 0}, {0, 1}}, -1, {12288, 4096}},
        OrderCase{"NegativePriorityLast", {{0, -1}, {1, 5}}, -1, {8192, 0}},
        OrderCase{"EqualPrioritiesInAttachOrder", {{0, 0}, {1, 0}, {0, 0}}, -1, {6144, 2048}},
        OrderCase{"RemovedEffectNoLongerRuns", {{0, 0}, {1, 0}}, 0, {16384, 0}},
        OrderCase{"PriorityAndRemoval", {{1, 0}, {0, 1}, {0, 0}}, 2, {12288, 4096}}),
    [](const auto& info) { return std::string(info.param.name); });

// A constant input through a halving effect attached, then removed, on a running chain:
// the level moves between full and half in a smooth 8 ms ramp, each way.
TEST(EffectChain, SwitchingCrossfadesOver8Ms) {
    bass::EffectChain chain(kRate, 1, kBlock);
    std::vector<std::int16_t> out;
    auto run = [&](int blocks) {
        for (int b = 0; b < blocks; ++b) {
            std::vector<std::int16_t> block(kBlock, 16000);
            chain.process(block.data(), kBlock);
            out.insert(out.end(), block.begin(), block.end());
        }
    };
    auto other = std::make_unique<basstest::GainEffect>(1.0f);
    other->prepare(kRate, 1);
    chain.insert(1, 0, std::move(other)); // keeps the chain running
    run(2);
    auto halve = std::make_unique<basstest::GainEffect>(0.5f);
    halve->prepare(kRate, 1);
    chain.insert(2, 0, std::move(halve));
    run(5);
    ASSERT_TRUE(chain.remove(2));
    run(5);

    auto rampFrames = [&](std::size_t from, std::size_t to) {
        std::size_t moving = 0;
        for (std::size_t f = from + 1; f < to; ++f) {
            EXPECT_LE(std::abs(out[f] - out[f - 1]), 16000 * 2 / 353) << "a step at " << f;
            moving += out[f] != out[f - 1];
        }
        return moving;
    };
    EXPECT_EQ(out[2 * kBlock - 1], 16000);
    EXPECT_NEAR(static_cast<double>(rampFrames(2 * kBlock, 7 * kBlock)), 353.0, 6.0);
    EXPECT_EQ(out[7 * kBlock - 1], 8000);
    EXPECT_NEAR(static_cast<double>(rampFrames(7 * kBlock, 12 * kBlock)), 353.0, 6.0);
    EXPECT_EQ(out.back(), 16000);
}

// Attached while the stream is silent, an effect does not wait for output that cannot come:
// a note 50 ms later meets it fully on (not dry and effect summed while a fade starts).
TEST(EffectChain, AnEffectAttachedInSilenceIsOnWhenTheNoteComes) {
    bass::EffectChain chain(kRate, 1, kBlock);
    std::vector<std::int16_t> block(kBlock, 0);
    chain.process(block.data(), kBlock); // the stream plays silence
    auto halve = std::make_unique<basstest::GainEffect>(0.5f);
    halve->prepare(kRate, 1);
    chain.insert(1, 0, std::move(halve));
    for (int b = 0; b < 5; ++b) {
        block.assign(kBlock, 0);
        chain.process(block.data(), kBlock);
        EXPECT_EQ(*std::max_element(block.begin(), block.end()), 0);
    }
    block.assign(kBlock, 16000);
    chain.process(block.data(), kBlock);
    EXPECT_EQ(*std::min_element(block.begin(), block.end()), 8000);
    EXPECT_EQ(*std::max_element(block.begin(), block.end()), 8000);
}

// ---- What a listener hears around a switch --------------------------------------------------

// RMS in dBFS of each 5 ms window of a full-scale-normalised signal; an exactly silent window
// gives -200.
std::vector<double> WindowLevels(const std::vector<double>& x) {
    return listening::BlockLevelsDb(listening::Channel(x, kRate), 0, x.size(),
                                    static_cast<std::size_t>(kRate * 0.005));
}

struct SwitchCase {
    unsigned type;
    const char* name;
    bool ringsOut = false; // a reverb's tail goes on after removal
};

void PrintTo(const SwitchCase& c, std::ostream* os) {
    *os << c.name;
}

class Switching : public ::testing::TestWithParam<SwitchCase> {};

// An 880 Hz tone at half scale plays through the chain in 10 ms blocks; the effect is
// attached at 1 s and removed at 2.5 s. Above 6 kHz, no 5 ms window of the whole take is
// more than 6 dB louder than the loudest steady stretch (without the effect before, with
// it, without it after its tail) unless it stays below -60 dBFS; and the tone never drops
// out at switch-on.
TEST_P(Switching, NoClickAndNoGapEitherWay) {
    constexpr double kOnS = 1.0, kOffS = 2.5, kEndS = 5.6;
    bass::EffectChain chain(kRate, 2, kBlock);
    std::vector<double> left, tone;
    const std::size_t frames = static_cast<std::size_t>(kEndS * kRate);
    std::vector<std::int16_t> block(2 * kBlock);
    bool removed = false;
    for (std::size_t f0 = 0; f0 < frames; f0 += kBlock) {
        if (f0 == static_cast<std::size_t>(kOnS * kRate)) {
            auto effect = fx::MakeEffect(GetParam().type);
            effect->prepare(kRate, 2);
            chain.insert(9, 0, std::move(effect));
        }
        if (f0 == static_cast<std::size_t>(kOffS * kRate)) removed = chain.remove(9);
        for (std::size_t f = 0; f < kBlock; ++f) {
            const double v = 16384.0 * std::sin(2.0 * std::numbers::pi * 880.0 * (f0 + f) / kRate);
            block[2 * f] = block[2 * f + 1] = static_cast<std::int16_t>(std::lround(v));
        }
        chain.process(block.data(), kBlock);
        for (std::size_t f = 0; f < kBlock; ++f) {
            left.push_back(block[2 * f] / 32768.0);
            tone.push_back(
                std::lround(16384.0 * std::sin(2.0 * std::numbers::pi * 880.0 * (f0 + f) / kRate)) /
                32768.0);
        }
    }
    ASSERT_TRUE(removed);
    EXPECT_EQ(chain.collect().size(), 1u) << "the effect still runs after its tail";

    // Above 6 kHz an 880 Hz tone at half scale is near -147 dBFS: what remains is what the
    // switch added.
    const std::vector<double> high =
        WindowLevels(listening::HighPass(listening::Channel(left, kRate), 6000.0));
    const std::vector<double> full = WindowLevels(left);
    auto window = [](double s) { return static_cast<std::size_t>(s / 0.005); };
    auto loudest = [&](const std::vector<double>& levels, double from, double to) {
        return *std::max_element(levels.begin() + window(from), levels.begin() + window(to));
    };
    const double before = loudest(high, 0.3, kOnS);
    const double with = loudest(high, kOnS + 0.6, kOffS);
    const double after = loudest(high, kEndS - 0.6, kEndS - 0.01);
    const double limit = std::max(std::max({before, with, after}) + 6.0, -60.0);
    const double aroundOn = loudest(high, kOnS - 0.05, kOnS + 0.6);
    const double aroundOff = loudest(high, kOffS - 0.05, kEndS - 0.6);
    std::cout << GetParam().name << ": above 6 kHz, dBFS: steady " << before << " / " << with
              << " / " << after << "; switch-on " << aroundOn << ", switch-off " << aroundOff
              << "\n";
    EXPECT_LE(aroundOn, limit);
    EXPECT_LE(aroundOff, limit);

    // The tone never drops out at switch-on: no 5 ms window is 20 dB quieter than the
    // quietest of the steady sound on either side (gargle's own troughs included). A
    // reverb's first reflections are sparse, so its sound starts some 16 dB below its
    // steady level and builds up; the old switch left 7 to 23 ms of digital silence.
    auto quietest = [&](double from, double to) {
        return *std::min_element(full.begin() + window(from), full.begin() + window(to));
    };
    const double floor = std::min(quietest(0.3, kOnS), quietest(kOnS + 0.6, kOffS)) - 20.0;
    EXPECT_GE(quietest(kOnS - 0.05, kOnS + 0.6), floor) << "a gap at switch-on";

    // After removal the tone is back as it went in; a reverb's tail rings on beside it
    // (still above -70 dBFS 300 ms later) rather than stopping with the switch.
    std::vector<double> added(left.size());
    for (std::size_t i = 0; i < left.size(); ++i) added[i] = left[i] - tone[i];
    const std::vector<double> rest = WindowLevels(added);
    const double ring = loudest(rest, kOffS + 0.3, kOffS + 0.35);
    if (GetParam().ringsOut) {
        EXPECT_GT(ring, -70.0) << "the tail was cut";
    } else {
        EXPECT_LE(ring, -200.0) << "the effect still sounds after the crossfade";
    }
    EXPECT_LE(loudest(rest, kEndS - 0.6, kEndS - 0.01), -200.0);
}

INSTANTIATE_TEST_SUITE_P(Nine, Switching,
                         ::testing::Values(SwitchCase{0, "Chorus"}, SwitchCase{1, "Compressor"},
                                           SwitchCase{2, "Distortion"}, SwitchCase{3, "Echo"},
                                           SwitchCase{4, "Flanger"}, SwitchCase{5, "Gargle"},
                                           SwitchCase{6, "I3dl2Reverb", true},
                                           SwitchCase{7, "ParamEq"},
                                           SwitchCase{8, "WavesReverb", true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
