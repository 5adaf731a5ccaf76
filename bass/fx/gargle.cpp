#include "gargle.h"

#include "units.h"

namespace fx {

void Gargle::prepareFor(double sampleRate) {
    lfo_.setRate(CapHz(GargleParams::kRateHz.of(params_), sampleRate), sampleRate);
    reset();
}

void Gargle::render(float* interleaved, int frames) noexcept {
    const bool square = params_.waveShape == GargleShape::Square;
    for (int f = 0; f < frames; ++f) {
        const double p = lfo_.phase();
        // Rises from 0 to 1 over the first half cycle, falls back over the second.
        const float level = square ? (p < 0.5 ? 1.0f : 0.0f)
                                   : static_cast<float>(p < 0.5 ? 2.0 * p : 2.0 - 2.0 * p);
        float* frame = interleaved + f * channels();
        for (int ch = 0; ch < channels(); ++ch) frame[ch] *= level;
        lfo_.advance();
    }
}

} // namespace fx
