// The shared building blocks where an error would hide inside every effect's tolerance.
#include "delay_line.h"
#include "fast_math.h"
#include "one_pole.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

namespace {

TEST(FastMath, Log2AndExp2StayWithinTheirStatedError) {
    double worstLog = 0.0, worstExp = 0.0;
    for (double x = 1e-6; x < 1e4; x *= 1.0137) {
        worstLog =
            std::max(worstLog, std::fabs(fx::FastLog2(static_cast<float>(x)) - std::log2(x)));
    }
    for (double x = -60.0; x <= 60.0; x += 0.0173) {
        const double exact = std::exp2(x);
        worstExp =
            std::max(worstExp, std::fabs(fx::FastExp2(static_cast<float>(x)) - exact) / exact);
    }
    EXPECT_LT(worstLog, 2e-5);
    EXPECT_LT(worstExp, 1e-5);
}

TEST(DampingPole, GivesTheRequestedGainAtTheReferenceFrequency) {
    for (double gain : {0.99, 0.9, 0.5, 0.1}) {
        for (double omega : {0.1, 0.7, 2.0}) {
            const double b = fx::DampingPole(gain, omega);
            const std::complex<double> z = std::polar(1.0, -omega);
            EXPECT_NEAR(std::abs((1.0 - b) / (1.0 - b * z)), gain, 1e-9) << gain << " at " << omega;
        }
    }
    EXPECT_EQ(fx::DampingPole(1.0, 1.0), 0.0);
}

TEST(DelayLine, BlocksAndSamplesSeeTheSameHistoryAcrossTheWrap) {
    // 100 frames of history in a ring of 128, written in blocks that straddle its end.
    fx::DelayLine blocks, samples;
    blocks.allocate(100);
    samples.allocate(100);
    std::vector<float> chunk(37), read(37);
    float next = 1.0f;
    for (int round = 0; round < 20; ++round) {
        for (float& s : chunk) s = next++;
        for (float s : chunk) samples.write(s);
        blocks.writeBlock(chunk.data(), 37);
        // 90 back from the write position, 37 long, against the per-sample reads.
        blocks.readBlock(90, 37, read.data());
        for (int t = 0; t < 37; ++t) ASSERT_EQ(read[t], samples.read(89 - t)) << round;
    }
}

} // namespace
