/*
 * Mixes the input with what the delay lines held one delay ago, feeding a scaled copy of that
 * repeat back into them. prepareFor() turns the parameters into gains and whole-sample delays and
 * allocates the lines. render() relies on all of these, so it must come after.
 */
#include "echo.h"

#include <algorithm>
#include <cmath>

namespace fx {

namespace {

// A feedback of 100 % would repeat for ever.
constexpr float kHeldFeedbackPercent = 99.9f;

} // namespace

void Echo::prepareFor(double sampleRate) {
    using P = EchoParams;
    wet_ = P::kWetDryMixPercent.of(params_) / 100.0f;
    feedback_ = std::min(P::kFeedbackPercent.of(params_), kHeldFeedbackPercent) / 100.0f;
    const P::R delays[kMaxChannels] = {P::kLeftDelayMs, P::kRightDelayMs};
    for (int ch = 0; ch < kMaxChannels; ++ch) {
        const double ms = delays[ch].of(params_);
        // 500 ms at 48000 Hz gives 24000. At least 1, since render() reads at one less and that
        // offset must not go negative.
        delaySamples_[ch] = std::max(1, static_cast<int>(std::lround(ms * 1e-3 * sampleRate)));
    }
    const double maxMs = std::max(P::kLeftDelayMs.max, P::kRightDelayMs.max);
    const int maxSamples = static_cast<int>(std::ceil(maxMs * 1e-3 * sampleRate));
    for (auto& line : lines_) line.allocate(maxSamples);
    reset();
}

void Echo::reset() noexcept {
    for (auto& line : lines_) line.clear();
}

void Echo::render(float* interleaved, int frames) noexcept {
    const float wet = wet_;
    const float dry = 1.0f - wet;
    const float feedback = feedback_;
    if (channels() == 2) {
        DelayLine& left = lines_[0];
        DelayLine& right = lines_[1];
        // The newest entry is one frame old until this frame is written.
        const int dl = delaySamples_[0] - 1;
        const int dr = delaySamples_[1] - 1;
        const bool cross = params_.panDelay;
        for (int f = 0; f < frames; ++f) {
            float* s = interleaved + 2 * f;
            // Both reads come before either write: a write moves its line's position and would
            // shift the delay by one sample.
            const float yl = left.read(dl);
            const float yr = right.read(dr);
            left.write(s[0] + feedback * (cross ? yr : yl));
            right.write(s[1] + feedback * (cross ? yl : yr));
            // yl has not been scaled by feedback here, so the first echo has gain wet, the second
            // wet * feedback.
            s[0] = dry * s[0] + wet * yl;
            s[1] = dry * s[1] + wet * yr;
        }
    } else {
        DelayLine& line = lines_[0];
        const int d = delaySamples_[0] - 1;
        for (int f = 0; f < frames; ++f) {
            const float y = line.read(d);
            line.write(interleaved[f] + feedback * y);
            interleaved[f] = dry * interleaved[f] + wet * y;
        }
    }
}

} // namespace fx
