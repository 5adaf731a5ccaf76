// Parametric equaliser: one peaking biquad per channel after the audio EQ cookbook
// (R. Bristow-Johnson). At 0 dB gain the filter is the identity; the defaults centre it
// on 8 kHz, an octave wide.
#pragma once

#include "dsp.h"
#include "effect.h"

#include <array>

namespace fx {

struct ParamEqParams {
    float centerHz = 8000.0f;         // 80..16000, held below a third of the sample rate
    float bandwidthSemitones = 12.0f; // 1..36, between the half-gain points
    float gainDb = 0.0f;              // -15..15
};

class ParamEq final : public Effect {
public:
    explicit ParamEq(const ParamEqParams& params = {}) : params_(params) {}
    void prepare(double sampleRate, int channels) override;
    void reset() noexcept override { state_.fill({}); }
    void process(float* interleaved, int frames) noexcept override;

private:
    ParamEqParams params_;
    int channels_ = 2;
    BiquadCoefficients coeffs_;
    std::array<BiquadState, kMaxChannels> state_{};
};

} // namespace fx
