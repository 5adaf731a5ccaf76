// What holds for every one of the nine effects: block size never changes the output,
// silence follows the tail, a long full-scale square wave stays finite and bounded, and
// process() never touches the heap.
#include "allocation_counter.h"
#include "audio_probe.h"
#include "effect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>

namespace fxtest {
namespace {

// Puts each of the nine effects, at its default settings, through the same checks, with kEffects
// giving the type number, the test name and what differs between them. An effect carries state
// from one process() call to the next, so the tests build new instances through Prepared and feed
// them generated signals, which are overwritten in place. The results are held against a second
// run or against fixed limits on level, finiteness and allocations. The last test checks the
// factory's own range of types.
struct EffectCase {
    unsigned type;
    const char* name;
    double tailSeconds;      // after which silence in gives silence out
    bool identityAtDefaults; // the EQ at 0 dB gain
};

constexpr EffectCase kEffects[] = {
    {0, "Chorus", 1.0, false},      {1, "Compressor", 0.5, false}, {2, "Distortion", 0.5, false},
    {3, "Echo", 10.0, false},       {4, "Flanger", 1.0, false},    {5, "Gargle", 0.0, false},
    {6, "I3dl2Reverb", 4.5, false}, {7, "ParamEq", 0.5, true},     {8, "WavesReverb", 3.0, false},
};

void PrintTo(const EffectCase& c, std::ostream* os) {
    *os << c.name;
}

// The type must be one MakeEffect knows, since a null result would be dereferenced here.
std::unique_ptr<fx::Effect> Prepared(unsigned type, double rate = kRate, int channels = 2) {
    auto effect = fx::MakeEffect(type);
    effect->prepare(rate, channels);
    return effect;
}

// Noise with a few full-scale clicks, so feedback paths and detectors all get exercised.
Buffer Program(double seconds) {
    Buffer b = Noise(0.5, seconds, kRate, 2, 7);
    // 9973 frames are about 0.23 s, so a program of 0.5 s has clicks at frames 0, 9973 and 19946,
    // and one of 0.2 s only the first.
    for (std::size_t f = 0; f < Frames(b, 2); f += 9973) b[2 * f] = b[2 * f + 1] = 1.0f;
    return b;
}

class EveryEffect : public ::testing::TestWithParam<EffectCase> {};

TEST_P(EveryEffect, OneBlockSampleBySampleAndOddSplitsAgree) {
    const Buffer in = Program(1.5);
    const int frames = static_cast<int>(Frames(in, 2));

    auto whole = Prepared(GetParam().type);
    Buffer once = in;
    whole->process(once.data(), frames);

    Buffer single = in;
    auto bySample = Prepared(GetParam().type);
    for (int f = 0; f < frames; ++f) bySample->process(single.data() + 2 * f, 1);

    // One pass over the list takes 5698 frames, so the 66150 frames of input need eleven passes
    // and part of a twelfth, whose 4099 is cut to the 2005 frames left. The 0 makes an empty call,
    // which must not disturb the state; the loop still ends because k moves on.
    constexpr int kSplits[] = {1, 7, 2, 441, 13, 0, 1000, 3, 4099, 127, 5};
    Buffer split = in;
    auto bySplits = Prepared(GetParam().type);
    for (int f = 0, k = 0; f < frames; ++k) {
        const int n = std::min(kSplits[k % std::size(kSplits)], frames - f);
        bySplits->process(split.data() + 2 * f, n);
        f += n;
    }

    // After reset the same instance gives the same output again.
    Buffer again = in;
    whole->reset();
    whole->process(again.data(), frames);

    auto firstDifference = [&](const Buffer& other) {
        for (std::size_t i = 0; i < once.size(); ++i) {
            // Comparing bytes is stricter than ==: 0.0 and -0.0 count as different, while a NaN
            // with the same bits counts as equal. The result is a sample index, so 2 * frame +
            // channel.
            if (std::memcmp(&once[i], &other[i], sizeof(float)) != 0) return static_cast<long>(i);
        }
        return -1L;
    };
    EXPECT_EQ(firstDifference(single), -1);
    EXPECT_EQ(firstDifference(split), -1);
    EXPECT_EQ(firstDifference(again), -1);
    if (!GetParam().identityAtDefaults) {
        EXPECT_NE(once, in) << "the effect changed nothing";
    }
}

TEST_P(EveryEffect, SilenceInGivesSilenceOutAfterTheTail) {
    auto effect = Prepared(GetParam().type);
    Buffer b = Program(0.5);
    Render(*effect, b, 2);
    Buffer quiet = Silence(GetParam().tailSeconds + 0.5, kRate);
    Render(*effect, quiet, 2);
    const std::size_t end = Frames(quiet, 2);
    // Below -100 dBFS, far under the smallest 16-bit step.
    EXPECT_LT(Peak(quiet, 2, -1, end - FrameAt(0.5, kRate), end), 1e-5);
}

TEST_P(EveryEffect, SixtySecondsOfFullScaleSquareStayFiniteAndBounded) {
    auto effect = Prepared(GetParam().type);
    constexpr int kSeconds = 60;
    const std::size_t second = FrameAt(1.0, kRate);
    Buffer b(2 * second);
    std::vector<double> rms;
    double peak = 0.0;
    bool finite = true;
    // Counts on through the whole minute. A second is not a whole number of 440-frame periods, so
    // starting again at 0 each time would break the wave at the joins.
    std::size_t frame = 0;
    for (int s = 0; s < kSeconds; ++s) {
        for (std::size_t f = 0; f < second; ++f, ++frame) {
            const float v = (frame / 220) % 2 ? -1.0f : 1.0f; // 100.2 Hz
            b[2 * f] = b[2 * f + 1] = v;
        }
        Render(*effect, b, 2, 512);
        for (float v : b) finite = finite && std::isfinite(v);
        peak = std::max(peak, Peak(b, 2, -1, 0, second));
        rms.push_back(Rms(b, 2, -1, 0, second));
    }
    EXPECT_TRUE(finite);
    EXPECT_LT(peak, 4.0);
    // Seconds 1 to 10 against the last ten, leaving out second 0, where the effect is still
    // starting up. Taking the loudest of ten keeps a slow sweep from passing for growth; the 5 %
    // allowed is about 0.4 dB.
    const double settled = *std::max_element(rms.begin() + 1, rms.begin() + 11);
    const double last = *std::max_element(rms.end() - 10, rms.end());
    EXPECT_LE(last, 1.05 * settled) << "level keeps growing";
}

TEST_P(EveryEffect, ProcessNeverAllocates) {
    auto effect = Prepared(GetParam().type);
    Buffer b = Program(1.0);
    long allocations = 0;
    {
        // Armed only after the effect and the buffer exist, and read before the assertion, so that
        // just rendering and reset() are counted. Blocks of 4096 frames would expose scratch
        // memory that grows with the block size.
        AllocationProbe probe;
        Render(*effect, b, 2, 441);
        Render(*effect, b, 2, 1);
        effect->reset();
        Render(*effect, b, 2, 4096);
        allocations = probe.count();
    }
    EXPECT_EQ(allocations, 0);
}

TEST_P(EveryEffect, StaysFiniteAtEveryRateAndInMono) {
    for (double rate : {8000.0, 22050.0, 48000.0, 96000.0, 192000.0}) {
        for (int channels : {1, 2}) {
            auto effect = Prepared(GetParam().type, rate, channels);
            Buffer b = Noise(0.9, 1.0, rate, channels, 3);
            Render(*effect, b, channels);
            bool finite = true;
            for (float v : b) finite = finite && std::isfinite(v);
            EXPECT_TRUE(finite) << rate << " Hz, " << channels << " channels";
            EXPECT_LT(Peak(b, channels, -1, 0, Frames(b, channels)), 4.0)
                << rate << " Hz, " << channels << " channels";
            // Without a lower limit an effect that turned silent at some rate would pass as finite
            // and bounded.
            EXPECT_GT(Peak(b, channels, -1, 0, Frames(b, channels)), 1e-3)
                << rate << " Hz, " << channels << " channels";
        }
    }
}

TEST_P(EveryEffect, FlushesDenormalsAndLeavesTheCallersModeAlone) {
    auto effect = Prepared(GetParam().type);
    // Loud enough to fill every line, then a tail of values below the normal range.
    Buffer b = Program(0.2);
    // The buffer holds 8820 frames, so the tiny values start at frame 4410, on a block boundary.
    // Both lie below the smallest normal float, about 1.2e-38.
    for (std::size_t i = b.size() / 2; i < b.size(); ++i) b[i] = (i % 2 ? 1e-39f : -3e-41f);
    Render(*effect, b, 2);
    std::size_t denormals = 0;
    for (float v : b) denormals += std::fpclassify(v) == FP_SUBNORMAL;
    EXPECT_EQ(denormals, 0u);
    // Outside process() the thread computes with gradual underflow again.
    volatile float smallest = std::numeric_limits<float>::min();
    const float half = smallest * 0.5f;
    EXPECT_EQ(std::fpclassify(half), FP_SUBNORMAL);
}

TEST_P(EveryEffect, ANanOrInfinityCostsAtMostItsBlock) {
    // A steady tone with one bad sample in the left channel at 0.5 s; afterwards the output
    // is finite and, a second on, as loud as without it: no mute, no growth, no repeats.
    constexpr float kBad[] = {std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(), 3e38f};
    constexpr int kBlock = 441;
    const Buffer in = Sine(880.0, 0.5, 2.0, kRate);
    auto clean = Prepared(GetParam().type);
    Buffer expected = in;
    Render(*clean, expected, 2, kBlock);
    const std::size_t badFrame = FrameAt(0.5, kRate) + 7;
    // The bad frame is 22057, in block 50, so the output has to be finite again from frame 22491,
    // the start of block 51. The bad sample's own block is not checked.
    const std::size_t nextBlock = (badFrame / kBlock + 1) * kBlock;
    const std::size_t end = Frames(in, 2), late = end - FrameAt(0.5, kRate);
    for (float bad : kBad) {
        auto effect = Prepared(GetParam().type);
        Buffer b = in;
        b[2 * badFrame] = bad;
        Render(*effect, b, 2, kBlock);
        std::size_t nonFinite = 0;
        for (std::size_t i = 2 * nextBlock; i < b.size(); ++i) nonFinite += !std::isfinite(b[i]);
        EXPECT_EQ(nonFinite, 0u) << bad;
        // The right channel is compared too, since an effect may share a detector or feedback
        // between the channels.
        for (int ch = 0; ch < 2; ++ch) {
            EXPECT_NEAR(ToDb(Rms(b, 2, ch, late, end)), ToDb(Rms(expected, 2, ch, late, end)), 0.5)
                << bad << ", channel " << ch;
        }
    }
}

// Test names may hold only letters, digits and underscores and must differ, which the names in
// kEffects have to respect.
INSTANTIATE_TEST_SUITE_P(Nine, EveryEffect, ::testing::ValuesIn(kEffects),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MakeEffect, KnowsTypes0To8Only) {
    for (unsigned type = 0; type < 9; ++type) EXPECT_NE(fx::MakeEffect(type), nullptr) << type;
    // 9 is the first number past the end, and 0xFFFFFFFF would turn into -1 and slip under an
    // upper limit tested on a signed value.
    for (unsigned type : {9u, 10u, 255u, 0xFFFFFFFFu})
        EXPECT_EQ(fx::MakeEffect(type), nullptr) << type;
}

} // namespace
} // namespace fxtest
