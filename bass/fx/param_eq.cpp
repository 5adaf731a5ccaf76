/*
 * Runs a peaking biquad over interleaved mono or stereo samples in place, with coefficients worked
 * out in advance.
 */
#include "param_eq.h"

#include "units.h"

namespace fx {

void ParamEq::prepareFor(double sampleRate) {
    using P = ParamEqParams;
    // At 44100 Hz the cap is 14700 Hz, so a 16000 Hz setting is lowered to that.
    const double centreHz = CapHz(P::kCenterHz.of(params_), sampleRate);
    const double octaves = P::kBandwidthSemitones.of(params_) / 12.0;
    const double gainDb = P::kGainDb.of(params_);
    coeffs_ = BiquadCoefficients::Peaking(centreHz, sampleRate, gainDb, octaves);
    reset();
}

void ParamEq::render(float* interleaved, int frames) noexcept {
    // The filter states run as local copies and must be stored back, or the next call would not
    // continue from this block's end.
    const BiquadCoefficients c = coeffs_;
    if (channels() == 2) {
        BiquadState left = state_[0];
        BiquadState right = state_[1];
        for (int f = 0; f < frames; ++f) {
            interleaved[2 * f] = left.process(c, interleaved[2 * f]);
            interleaved[2 * f + 1] = right.process(c, interleaved[2 * f + 1]);
        }
        state_[0] = left;
        state_[1] = right;
    } else {
        BiquadState s = state_[0];
        for (int f = 0; f < frames; ++f) interleaved[f] = s.process(c, interleaved[f]);
        state_[0] = s;
    }
}

} // namespace fx
