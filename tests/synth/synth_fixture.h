#pragma once

#include "output_rate.h"
#include "synth.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

// Starts every test from a built table, silent voices and a 44100 Hz output.
class SynthTest : public ::testing::Test {
protected:
    void SetUp() override {
        BuildSineTable();
        for (int n = 0; n < kVoiceCount; ++n) {
            VoiceLevel[n].store(0);
            VoiceFrame[n].store(0);
        }
        SetOutputRateSource(nullptr);
        SetOutputRate(44100);
    }
    void TearDown() override { SetUp(); }

    // Renders frames frames and returns the left channel, checking both channels agree.
    static std::vector<std::int16_t> Render(int frames) {
        std::vector<std::int16_t> pcm(static_cast<std::size_t>(frames) * 2);
        EXPECT_EQ(RenderStream(0, pcm.data(), std::uint32_t(frames) * 4, nullptr),
                  std::uint32_t(frames) * 4);
        std::vector<std::int16_t> left(frames);
        for (int j = 0; j < frames; ++j) {
            EXPECT_EQ(pcm[2 * j], pcm[2 * j + 1]) << "frame " << j;
            left[j] = pcm[2 * j];
        }
        return left;
    }

    static void SetVoice(int n, std::int32_t level, std::int32_t frame) {
        VoiceFrame[n].store(frame);
        VoiceLevel[n].store(level);
    }
};
