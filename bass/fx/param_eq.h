// Parametric equaliser: one peaking biquad per channel after the audio EQ cookbook
// (R. Bristow-Johnson). At 0 dB gain the filter is the identity; the defaults centre it
// on 8 kHz, an octave wide.
#pragma once

#include "biquad.h"
#include "effect.h"
#include "range.h"

#include <array>

namespace fx {

struct ParamEqParams {
    float centerHz = kCenterHz.init;
    float bandwidthSemitones = kBandwidthSemitones.init;
    float gainDb = kGainDb.init;

    // {field, min, max, default}.
    using R = Range<ParamEqParams>;
    // Held below a third of the sample rate as well.
    static constexpr R kCenterHz{&ParamEqParams::centerHz, 80, 16000, 8000};
    // Between the half-gain points.
    static constexpr R kBandwidthSemitones{&ParamEqParams::bandwidthSemitones, 1, 36, 12};
    static constexpr R kGainDb{&ParamEqParams::gainDb, -15, 15, 0};
    static constexpr std::array kRanges{kCenterHz, kBandwidthSemitones, kGainDb};
};

class ParamEq final : public Effect {
public:
    explicit ParamEq(const ParamEqParams& params = {}) : params_(params) {}
    void reset() noexcept override { state_.fill({}); }

private:
    void prepareFor(double sampleRate) override;
    void render(float* interleaved, int frames) noexcept override;

    ParamEqParams params_;
    BiquadCoefficients coeffs_;
    std::array<BiquadState, kMaxChannels> state_{};
};

} // namespace fx
