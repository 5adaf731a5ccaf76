#include "gargle.h"

namespace fx {

void Gargle::prepare(double sampleRate, int channels) {
    channels_ = std::clamp(channels, 1, kMaxChannels);
    lfo_.setRate(CapHz(GargleParams::kRateHz.of(params_), sampleRate), sampleRate);
    reset();
}

void Gargle::process(float* interleaved, int frames) noexcept {
    DenormalGuard guard;
    ScrubInput(interleaved, frames * channels_);
    const bool square = params_.waveShape == GargleShape::Square;
    for (int f = 0; f < frames; ++f) {
        const double p = lfo_.phase();
        // Rises from 0 to 1 over the first half cycle, falls back over the second.
        const float level = square ? (p < 0.5 ? 1.0f : 0.0f)
                                   : static_cast<float>(p < 0.5 ? 2.0 * p : 2.0 - 2.0 * p);
        float* frame = interleaved + f * channels_;
        for (int ch = 0; ch < channels_; ++ch) frame[ch] *= level;
        lfo_.advance();
    }
}

} // namespace fx
