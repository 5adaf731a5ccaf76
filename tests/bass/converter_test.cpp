// Conversion of a stream's frames to the device format.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "converter.h"
#include "listen.h"

namespace {

// One channel of a sine at amplitude 12000, well under 32767, so that overshoot from interpolating
// between samples has room before it would clip.
std::vector<std::int16_t> Sine(std::size_t frames, double hz, double rateHz) {
    std::vector<std::int16_t> out(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        out[i] =
            static_cast<std::int16_t>(std::lround(12000 * std::sin(2 * M_PI * hz * i / rateHz)));
    }
    return out;
}

// Drives the converter the way the update thread does: asks for room of `room(i)` frames,
// feeds the source frames it needs for that, and collects what comes out.
template <typename Room>
std::vector<std::int16_t> Convert(bass::FormatConverter& converter,
                                  const std::vector<std::int16_t>& mono, Room room) {
    std::vector<std::int16_t> out;
    std::size_t used = 0;
    // Runs until the source is used up and flushes nothing afterwards, so the output may end a
    // frame or two short. Each round has to make progress: a room for which no source frames are
    // ever needed would loop for ever.
    for (int call = 0; used < mono.size(); ++call) {
        const std::size_t space = room(call);
        // The last request is cut to the frames that remain, so the final block may come out
        // partly filled.
        const std::size_t need = std::min(converter.sourceFramesFor(space), mono.size() - used);
        std::vector<std::int16_t> block(space * 2);
        const std::size_t made = converter.convert(mono.data() + used, need, block.data(), space);
        EXPECT_LE(made, space);
        // Only the frames made are kept, two samples each; the rest of the block is still the
        // zeros it was created with and would sound as gaps.
        out.insert(out.end(), block.begin(), block.begin() + made * 2);
        // Counts all the frames handed over as consumed. The converter must therefore keep what it
        // has not yet played, or sound would be lost between blocks.
        used += need;
    }
    return out;
}

// The same four samples are read as two stereo frames first. The mono converter then takes two
// frames, which are just 1 and -2, and each has to appear on left and right.
TEST(FormatConverter, SameRateIsExactAndMonoPlaysOnBothChannels) {
    bass::FormatConverter stereo(44100, 2, 44100);
    const std::int16_t in[] = {1, -2, 32767, -32768};
    std::int16_t out[4] = {};
    EXPECT_EQ(stereo.sourceFramesFor(2), 2u);
    ASSERT_EQ(stereo.convert(in, 2, out, 2), 2u);
    EXPECT_EQ(std::vector<std::int16_t>(out, out + 4), std::vector<std::int16_t>(in, in + 4));

    bass::FormatConverter mono(44100, 1, 44100);
    ASSERT_EQ(mono.convert(in, 2, out, 2), 2u);
    EXPECT_EQ(std::vector<std::int16_t>(out, out + 4), (std::vector<std::int16_t>{1, 1, -2, -2}));
}

TEST(FormatConverter, RateConversionKeepsPitchAndDuration) {
    struct Case {
        std::uint32_t fromHz, toHz;
    };
    for (const Case c : {Case{22050, 44100}, Case{48000, 44100}, Case{44100, 48000}}) {
        SCOPED_TRACE(testing::Message() << c.fromHz << " -> " << c.toHz);
        const std::vector<std::int16_t> tone = Sine(c.fromHz, 1000.0, c.fromHz); // 1 s
        bass::FormatConverter converter(c.fromHz, 1, c.toHz);
        // 441 frames are 10 ms at 44.1 kHz but about 9.2 ms at 48 kHz, so the fractional source
        // position must carry over from block to block.
        const auto out = Convert(converter, tone, [](int) { return std::size_t{441}; });
        const std::size_t frames = out.size() / 2;
        EXPECT_NEAR(static_cast<double>(frames), c.toHz, 2.0);
        const auto left = listening::Channel::Interleaved(out, 2, 0, c.toHz);
        // One second of 1000 Hz has 1000 rising crossings, give or take one at the ends. A count
        // that is off means lost or repeated cycles, which the average frequency alone could hide.
        EXPECT_NEAR(static_cast<double>(listening::RisingCrossings(left, 0, frames)), 1000, 1);
        EXPECT_NEAR(listening::FrequencyHz(left, 0, frames), 1000.0, 0.5);
    }
}

TEST(FormatConverter, BlockSizesDoNotChangeTheOutput) {
    const std::vector<std::int16_t> tone = Sine(30000, 1234.5, 22050);
    bass::FormatConverter whole(22050, 1, 44100), split(22050, 1, 44100);
    // 30000 frames at 22050 Hz become about 60000 at 44100 Hz, so a room of 100000 takes the whole
    // tone in one call.
    const auto reference = Convert(whole, tone, [](int) { return std::size_t{100000}; });
    // A fixed seed repeats the same block sizes from run to run, so a failure can be reproduced.
    std::mt19937 random(7);
    const auto pieces = Convert(split, tone, [&](int) {
        return std::uniform_int_distribution<std::size_t>(1, 700)(random);
    });
    // Together the two checks allow a difference of four samples, or two stereo frames, in either
    // direction. Only the tail may differ; the common part must match exactly.
    ASSERT_GE(pieces.size(), reference.size() - 4);
    ASSERT_GE(reference.size(), pieces.size() - 4);
    const std::size_t n = std::min(pieces.size(), reference.size());
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(pieces[i], reference[i]) << "sample " << i;
}

} // namespace
