// The chain's 16-bit <-> float conversion and its block handling.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "bass_test_support.h"
#include "chain.h"

namespace {

std::int16_t ThroughGain(std::int16_t sample, float gain) {
    bass::EffectChain chain(1, 16);
    auto effect = std::make_unique<basstest::GainEffect>(gain);
    effect->prepare(44100, 1);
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
    bass::EffectChain chain(2, all.size() / 2);
    auto effect = std::make_unique<basstest::GainEffect>(1.0f);
    effect->prepare(44100, 2);
    chain.insert(7, 0, std::move(effect));
    std::vector<std::int16_t> processed = all;
    chain.process(processed.data(), processed.size() / 2);
    EXPECT_EQ(processed, all);
}

TEST(EffectChain, GivesEffectsFramesAndLetsThemGo) {
    // Mono: 5 frames are 5 samples; the sixth sample is not the chain's to touch.
    bass::EffectChain chain(1, 5);
    auto offset = std::make_unique<basstest::OffsetEffect>(0.25f);
    offset->prepare(22050, 1);
    chain.insert(3, 0, std::move(offset));
    std::vector<std::int16_t> block(6, 0);
    chain.process(block.data(), 5);
    EXPECT_EQ(block, (std::vector<std::int16_t>{8192, 8192, 8192, 8192, 8192, 0}));

    EXPECT_EQ(chain.remove(99), nullptr);
    EXPECT_NE(chain.remove(3), nullptr);
    EXPECT_TRUE(chain.empty());
    chain.process(block.data(), 5); // nothing left to run
    EXPECT_EQ(block[0], 8192);
}

} // namespace
