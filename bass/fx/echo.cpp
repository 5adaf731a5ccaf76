#include "echo.h"

namespace fx {

void Echo::prepare(double sampleRate, int channels) {
    channels_ = std::clamp(channels, 1, kMaxChannels);
    wet_ = std::clamp(params_.wetDryMixPercent, 0.0f, 100.0f) / 100.0f;
    feedback_ = std::clamp(params_.feedbackPercent, 0.0f, 99.9f) / 100.0f;
    const float delaysMs[kMaxChannels] = {params_.leftDelayMs, params_.rightDelayMs};
    for (int ch = 0; ch < kMaxChannels; ++ch) {
        const double ms = std::clamp(static_cast<double>(delaysMs[ch]), 1.0, 2000.0);
        delaySamples_[ch] = std::max(1, static_cast<int>(std::lround(ms * 1e-3 * sampleRate)));
    }
    const int maxSamples = static_cast<int>(std::ceil(2.0 * sampleRate));
    for (auto& line : lines_) line.allocate(maxSamples);
    reset();
}

void Echo::reset() noexcept {
    for (auto& line : lines_) line.clear();
}

void Echo::process(float* interleaved, int frames) noexcept {
    DenormalGuard guard;
    const float dry = 1.0f - wet_;
    const bool cross = params_.panDelay && channels_ == 2;
    for (int f = 0; f < frames; ++f) {
        float* frame = interleaved + f * channels_;
        // The newest entry is one frame old until this frame is written.
        float delayed[kMaxChannels];
        for (int ch = 0; ch < channels_; ++ch) delayed[ch] = lines_[ch].read(delaySamples_[ch] - 1);
        for (int ch = 0; ch < channels_; ++ch) {
            const float x = frame[ch];
            const float back = cross ? delayed[1 - ch] : delayed[ch];
            lines_[ch].write(x + feedback_ * back);
            frame[ch] = dry * x + wet_ * delayed[ch];
        }
    }
}

} // namespace fx
