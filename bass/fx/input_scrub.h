// What an effect takes as signal, and what it sets to silence before its state can see it.
#pragma once

#include <cmath>

namespace fx {

// The largest magnitude an effect takes as signal: 60 dB over full scale.
inline constexpr float kMaxInput = 1000.0f;

// Sets every NaN, infinity or sample beyond kMaxInput to silence, in place. The library feeds
// the effects 16-bit audio, so such a value can only be a fault upstream; caught before it
// reaches a delay line, a filter or a detector, it cannot poison their state.
inline void ScrubInput(float* samples, int count) noexcept {
    for (int i = 0; i < count; ++i) {
        const float v = samples[i];
        samples[i] = std::fabs(v) <= kMaxInput ? v : 0.0f; // false for NaN too
    }
}

} // namespace fx
