#include "mod_delay.h"

namespace fx {

void ModulatedDelay::prepare(const ModulatedDelaySettings& s, double sampleRate, int channels) {
    settings_ = s;
    settings_.wetDryMix = std::clamp(s.wetDryMix, 0.0f, 1.0f);
    settings_.depth = std::clamp(s.depth, 0.0f, 1.0f);
    settings_.feedback = std::clamp(s.feedback, -0.99f, 0.99f);
    settings_.delayMs = std::clamp(s.delayMs, 0.0f, s.maxDelayMs);
    settings_.phaseDegrees = std::clamp(s.phaseDegrees, -180.0f, 180.0f);
    channels_ = std::clamp(channels, 1, kMaxChannels);

    const double rateHz = CapHz(std::clamp(static_cast<double>(s.rateHz), 0.0, 10.0), sampleRate);
    lfo_.setRate(rateHz, sampleRate);
    centreSamples_ = static_cast<float>(settings_.delayMs * 1e-3 * sampleRate);
    depthSamples_ = centreSamples_ * settings_.depth;
    phaseOffset_ = settings_.phaseDegrees / 360.0;
    if (phaseOffset_ < 0.0) phaseOffset_ += 1.0;

    // Sized for the largest centre delay at full depth, whatever this instance uses.
    const int maxSamples = static_cast<int>(std::ceil(2.0 * s.maxDelayMs * 1e-3 * sampleRate));
    maxReadSamples_ = static_cast<float>(maxSamples);
    for (auto& line : lines_) line.allocate(maxSamples + 1);
    reset();
}

void ModulatedDelay::reset() noexcept {
    for (auto& line : lines_) line.clear();
    lastWet_.fill(0.0f);
    lfo_.reset();
}

void ModulatedDelay::process(float* interleaved, int frames) noexcept {
    DenormalGuard guard;
    const float wet = settings_.wetDryMix;
    const float dry = 1.0f - wet;
    const float feedback = settings_.feedback;
    const Waveform waveform = settings_.waveform;
    for (int f = 0; f < frames; ++f) {
        float* frame = interleaved + f * channels_;
        const double phase = lfo_.phase();
        for (int ch = 0; ch < channels_; ++ch) {
            double p = ch == 0 ? phase : phase + phaseOffset_;
            if (p >= 1.0) p -= 1.0;
            const float delay = std::clamp(centreSamples_ + depthSamples_ * Lfo::Shape(waveform, p),
                                           0.0f, maxReadSamples_);
            const float x = frame[ch];
            // The feedback path carries one extra sample so that a zero delay stays causal.
            lines_[ch].write(x + feedback * lastWet_[ch]);
            const float y = lines_[ch].readLinear(delay);
            lastWet_[ch] = y;
            frame[ch] = dry * x + wet * y;
        }
        lfo_.advance();
    }
}

} // namespace fx
