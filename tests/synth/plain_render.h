// The renderer's algorithm written plainly, one voice at a time, one frame at a time: the
// reference the optimised renderer is checked against, and the benchmark's baseline.
#pragma once

#include "synth.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

struct PlainVoices {
    std::int32_t level[kVoiceCount] = {};
    std::int32_t frame[kVoiceCount] = {};

    void render(std::int16_t* pcm, std::uint32_t frames, std::uint32_t rateHz) {
        std::memset(pcm, 0, frames * 4);
        for (int n = 0; n < kVoiceCount; ++n) {
            if (level[n] == 0) continue;
            const double e = (n + 3) / 12.0;
            const double power = n == 9 ? 2.0 : std::exp(e * std::log(2.0));
            const float step = static_cast<float>(power * 2048 * 440 / rateHz);
            for (std::uint32_t j = 0; j < frames; ++j) {
                if (level[n] == 0) continue;
                frame[n] = static_cast<std::int32_t>(static_cast<std::uint32_t>(frame[n]) + 1);
                const auto k = std::llrint(double(frame[n]) * step) & 2047;
                const std::int32_t s = SineTable[k] * level[n];
                const long v = std::lrint(s / 4000.0) + pcm[2 * j];
                const auto c = static_cast<std::int16_t>(std::clamp<long>(v, -32768, 32767));
                pcm[2 * j + 1] = c;
                pcm[2 * j] = c;
                if (level[n] < 4000) --level[n];
            }
        }
    }
};
