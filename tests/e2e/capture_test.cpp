// The measurements on synthetic signals whose figures are known, so that a wrong figure in
// the program's tests can only come from the program.
#include "capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>

namespace e2e {
namespace {

// Rounds to the nearest whole number, halves away from zero, and clamps before the cast, so that a
// value outside 16 bits saturates instead of wrapping: 40000 becomes 32767. The Gaussian noise
// further down can reach that far.
std::int16_t Round16(double v) {
    return static_cast<std::int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
}

// A sine of the given peak that holds for heldFrames, then falls linearly to 0 over
// fadeFrames, after leadFrames of silence; silence follows.
std::vector<std::int16_t> HeldThenFaded(double hz, double peak, std::size_t leadFrames,
                                        std::size_t heldFrames, std::size_t fadeFrames) {
    // The 2000 extra frames stay 0 and are the silence after the fade.
    std::vector<std::int16_t> x(leadFrames + heldFrames + fadeFrames + 2000, 0);
    for (std::size_t i = 0; i < heldFrames + fadeFrames; ++i) {
        // The first faded frame is already one step below full and the last is exactly 0: with
        // fadeFrames 4 the levels run 0.75, 0.5, 0.25, 0. Full level therefore belongs to the last
        // held frame.
        const double level =
            i < heldFrames ? 1.0 : 1.0 - static_cast<double>(i - heldFrames + 1) / fadeFrames;
        // The phase counts from i + 1, so the frame at leadFrames is not a zero of the sine: at
        // 880 Hz and peak 7000 it is about 875.
        x[leadFrames + i] =
            Round16(peak * level * std::sin(2 * std::numbers::pi * hz * (i + 1) / kRateHz));
    }
    return x;
}

// Nine bytes make two four-byte frames and one byte over. Low byte first, 58 1B is 0x1B58 = 7000
// and A8 E4 is 0xE4A8, which as a signed value is -7000.
TEST(CaptureFile, ReadsLittleEndianFramesAndDropsAPartialOne) {
    const auto path = std::filesystem::temp_directory_path() / "klavetta-capture-test.raw";
    {
        // The inner block closes the stream, which flushes it, before LoadCapture opens the same
        // file.
        std::ofstream out(path, std::ios::binary);
        const unsigned char bytes[] = {0x58, 0x1B, 0xA8, 0xE4, 0x01, 0x00, 0xFF, 0xFF, 0x12};
        out.write(reinterpret_cast<const char*>(bytes), sizeof bytes);
    }
    const auto capture = LoadCapture(path.string());
    // Removed before the first ASSERT, which would leave the function and the file behind.
    std::filesystem::remove(path);
    ASSERT_TRUE(capture);
    ASSERT_EQ(capture->frames(), 2u);
    EXPECT_EQ(capture->left[0], 7000);
    EXPECT_EQ(capture->right[0], -7000);
    EXPECT_EQ(capture->left[1], 1);
    EXPECT_EQ(capture->right[1], -1);
    EXPECT_FALSE(LoadCapture("/nonexistent/klavetta.raw"));
}

// Ranges exclude their end: the search up to 90 must report 40, not the sample at 90. The zero
// runs are 12 to 39 (28 frames) and 41 to 89 (49 frames).
TEST(Silence, FindsTheEdgesAndTheLongestGap) {
    std::vector<std::int16_t> x(100, 0);
    x[10] = 5;
    x[11] = -3;
    x[40] = 1;
    x[90] = 2;
    EXPECT_EQ(FirstNonZero(x, 0, 100), 10u);
    EXPECT_EQ(FirstNonZero(x, 12, 100), 40u);
    EXPECT_EQ(LastNonZero(x, 0, 90), 40u);
    EXPECT_FALSE(FirstNonZero(x, 41, 90));
    EXPECT_EQ(LongestZeroRun(x, 0, 100), 49u);
    EXPECT_EQ(LongestZeroRun(x, 12, 40), 28u);
    EXPECT_EQ(PeakAbs(x, 0, 100), 5);
}

struct ToneCase {
    double hz;
    double peak;
    std::size_t fadeFrames;
};

class HeldTone : public ::testing::TestWithParam<ToneCase> {};

TEST_P(HeldTone, PitchPeakAndFadeLength) {
    const ToneCase c = GetParam();
    const auto x = HeldThenFaded(c.hz, c.peak, 500, 44100, c.fadeFrames);
    // Only the held second is measured, since the fade would disturb the pitch.
    EXPECT_NEAR(FrequencyHz(x, 500, 500 + 44100), c.hz, 0.01);
    EXPECT_NEAR(PeakAbs(x, 0, x.size()), c.peak, 1.0);
    const auto fade = FitLinearFade(HalfCyclePeaks(x, 500, x.size()), c.peak);
    ASSERT_TRUE(fade);
    // The line meets full level one frame before the first faded frame.
    EXPECT_NEAR(fade->silentFrame - fade->fullFrame - 1, static_cast<double>(c.fadeFrames), 3.0);
    // 500 + 44100 - 1 = 44599 is the last held frame, where the falling line starts from full
    // level.
    EXPECT_NEAR(fade->fullFrame, 500.0 + 44100 - 1, 4.0);
    // A fade that is not a straight line would leave a larger residual than 1% of the peak, 70 for
    // a peak of 7000.
    EXPECT_LT(fade->worstResidual, 0.01 * c.peak);
}

INSTANTIATE_TEST_SUITE_P(Tones, HeldTone,
                         ::testing::Values(ToneCase{880.0, 7000, 3999},
                                           ToneCase{523.25, 7000, 1500},
                                           ToneCase{587.33, 3500, 8000}));

TEST(TwoTones, BothPitchesAndTheirLevels) {
    std::vector<std::int16_t> x(8000);
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i) / kRateHz;
        x[i] = Round16(3000 * std::sin(2 * std::numbers::pi * 523.25 * t) +
                       7000 * std::sin(2 * std::numbers::pi * 587.33 * t + 1.0));
    }
    // The stronger tone is expected first, although it is the higher one. A window of 4000 frames
    // has bins about 11 Hz apart (44100 / 4000), so the 1 Hz tolerance asks for a finer estimate
    // than the nearest bin.
    const auto peaks = SpectralPeaksHz(x, 0, 4000, 400, 1000, 2);
    ASSERT_EQ(peaks.size(), 2u);
    EXPECT_NEAR(peaks[0], 587.33, 1.0);
    EXPECT_NEAR(peaks[1], 523.25, 1.0);
    // These results follow the order of the frequencies passed in, not loudness.
    const auto amplitudes = ToneAmplitudes(x, 1000, 882, {523.25, 587.33});
    EXPECT_NEAR(amplitudes[0], 3000, 5);
    EXPECT_NEAR(amplitudes[1], 7000, 5);
}

TEST(TwoTones, AFadingToneBesideASteadyOne) {
    // Do fades from 7000 to 0 over 3999 frames while Ré holds 7000.
    std::vector<std::int16_t> x(4000);
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i) / kRateHz;
        const double doLevel = 7000 * (1 - static_cast<double>(i) / 3999);
        x[i] = Round16(doLevel * std::sin(2 * std::numbers::pi * 523.25 * t) +
                       7000 * std::sin(2 * std::numbers::pi * 587.33 * t + 0.3));
    }
    // Eight blocks of 441 frames (10 ms), all of which end before the fade does.
    for (std::size_t from = 0; from + 441 <= 3528; from += 441) {
        const auto a = ToneAmplitudes(x, from, 441, {523.25, 587.33}, true);
        // The expected level is the one at the block's middle frame: about 6615 for the first
        // block (frame 220) and 1211 for the last (frame 3307).
        EXPECT_NEAR(a[0], 7000 * (1 - (from + 220.0) / 3999), 10) << "block at " << from;
        EXPECT_NEAR(a[1], 7000, 10) << "block at " << from;
    }
}

class ExponentialTail : public ::testing::TestWithParam<double> {};

TEST_P(ExponentialTail, ReverberationTime) {
    const double rt60 = GetParam();
    // The fixed seed repeats the same noise on every run, so a result near the tolerance does not
    // come and go.
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0, 1);
    std::vector<std::int16_t> x(static_cast<std::size_t>(3 * kRateHz));
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i) / kRateHz - 0.2;
        // Rises for 0.2 s, then decays by 60 dB every rt60 seconds.
        const double gain = t < 0 ? 1 + t : std::pow(10.0, -3.0 * t / rt60);
        x[i] = Round16(8000 * gain * noise(random));
    }
    // The whole signal goes in, rise included, so the fit has to find where the decay begins. With
    // rt60 at 0.4 s the noise rounds to 0 long before the 3 s are over, and those silent blocks
    // must not bend the slope.
    const auto decay = FitDecay(BlockLevelsDb(x, 0, x.size(), 441), 441);
    ASSERT_TRUE(decay);
    EXPECT_NEAR(decay->rt60Seconds, rt60, 0.05 * rt60);
}

INSTANTIATE_TEST_SUITE_P(Times, ExponentialTail, ::testing::Values(0.4, 1.0, 1.5),
                         [](const auto& info) {
                             // Test names cannot hold a dot, so 0.4 is written as rt60_400ms.
                             return "rt60_" + std::to_string(static_cast<int>(info.param * 1000)) +
                                    "ms";
                         });

std::vector<std::int16_t> Modulated(double rateHz, bool triangle) {
    std::vector<std::int16_t> x(kRateHz);
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i) / kRateHz;
        const double u = std::fmod(t * rateHz, 1.0);
        // Both shapes go from 0 up to 1 at mid-cycle and back, and both pass 0.5 at u = 0.25. They
        // differ in between: at u = 0.125 the triangle is at 0.25 and the cosine at about 0.15.
        const double shape =
            triangle ? 1 - std::fabs(2 * u - 1) : 0.5 - 0.5 * std::cos(2 * std::numbers::pi * u);
        x[i] = Round16(7000 * shape * std::sin(2 * std::numbers::pi * 880 * t));
    }
    return x;
}

TEST(AmplitudeModulation, RateDepthAndShape) {
    const auto x = Modulated(20, true);
    const auto m = MeasureModulation(x, 0, x.size());
    ASSERT_TRUE(m);
    EXPECT_NEAR(m->rateHz, 20, 0.05);
    // The 880 Hz carrier crosses zero just where the 20 Hz triangle turns, and its nearest crest
    // is a quarter cycle (12.5 frames) away, at about 0.989 of full level. Hence a 3% margin
    // rather than exact extremes.
    EXPECT_LT(m->lowest, 0.03 * 7000);
    EXPECT_GT(m->highest, 0.97 * 7000);
    EXPECT_LT(m->triangleError, 0.02);

    // A raised cosine of the same rate and depth is told apart from a triangle.
    const auto y = Modulated(25, false);
    const auto n = MeasureModulation(y, 0, y.size());
    ASSERT_TRUE(n);
    EXPECT_NEAR(n->rateHz, 25, 0.05);
    // The limits 0.02 and 0.03 leave a gap, so no single error value can pass for both shapes.
    EXPECT_GT(n->triangleError, 0.03);
}

} // namespace
} // namespace e2e

namespace e2e {
namespace {

TEST(Segments, SplitAtLongSilencesOnly) {
    std::vector<std::int16_t> x(1000, 0);
    for (std::size_t i = 100; i < 200; ++i) x[i] = 1;
    x[150] = 0; // a short zero inside a sound does not split it
    // Negative samples count as sound too.
    for (std::size_t i = 500; i < 600; ++i) x[i] = -1;
    const auto s = SoundSegments(x, 0, x.size(), 50);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].begin, 100u);
    EXPECT_EQ(s[0].end, 200u);
    EXPECT_EQ(s[1].begin, 500u);
    EXPECT_EQ(s[1].end, 600u);
    // The silence between the sounds is 300 frames: longer than 50, so it splits them, but shorter
    // than 400, so here they stay one segment.
    EXPECT_EQ(SoundSegments(x, 0, x.size(), 400).size(), 1u);
}

} // namespace
} // namespace e2e
