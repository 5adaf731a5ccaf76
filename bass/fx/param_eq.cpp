#include "param_eq.h"

namespace fx {

void ParamEq::prepare(double sampleRate, int channels) {
    channels_ = std::clamp(channels, 1, kMaxChannels);
    const double centreHz =
        CapHz(std::clamp(static_cast<double>(params_.centerHz), 80.0, 16000.0), sampleRate);
    const double octaves =
        std::clamp(static_cast<double>(params_.bandwidthSemitones), 1.0, 36.0) / 12.0;
    const double gainDb = std::clamp(static_cast<double>(params_.gainDb), -15.0, 15.0);
    coeffs_ = BiquadCoefficients::Peaking(centreHz, sampleRate, gainDb, octaves);
    reset();
}

void ParamEq::process(float* interleaved, int frames) noexcept {
    DenormalGuard guard;
    ScrubInput(interleaved, frames * channels_);
    const BiquadCoefficients c = coeffs_;
    if (channels_ == 2) {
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
