#include "compressor.h"

namespace fx {

namespace {

// Coefficient of a one-pole smoother with time constant ms.
float SmoothingCoeff(double ms, double sampleRate) {
    return static_cast<float>(1.0 - std::exp(-1.0 / (ms * 1e-3 * sampleRate)));
}

} // namespace

void Compressor::prepare(double sampleRate, int channels) {
    channels_ = std::clamp(channels, 1, kMaxChannels);
    attackCoeff_ = SmoothingCoeff(std::clamp(params_.attackMs, 0.01f, 500.0f), sampleRate);
    releaseCoeff_ = SmoothingCoeff(std::clamp(params_.releaseMs, 50.0f, 3000.0f), sampleRate);
    threshold_ = DbToGain(std::clamp(params_.thresholdDb, -60.0f, 0.0f));
    slopeLog2_ = 1.0f / std::clamp(params_.ratio, 1.0f, 100.0f) - 1.0f;
    makeUp_ = DbToGain(std::clamp(params_.gainDb, -60.0f, 60.0f));
    const double predelayMs = std::clamp(static_cast<double>(params_.predelayMs), 0.0, 4.0);
    lookAheadSamples_ = static_cast<int>(std::lround(predelayMs * 1e-3 * sampleRate));
    const int maxSamples = static_cast<int>(std::ceil(4e-3 * sampleRate)) + 1;
    for (auto& line : lines_) line.allocate(maxSamples);
    reset();
}

void Compressor::reset() noexcept {
    for (auto& line : lines_) line.clear();
    envelope_ = 0.0f;
}

void Compressor::process(float* interleaved, int frames) noexcept {
    DenormalGuard guard;
    const float invThreshold = 1.0f / threshold_;
    float env = envelope_;
    for (int f = 0; f < frames; ++f) {
        float* frame = interleaved + f * channels_;
        // The detector hears the input now; the gain lands on the input of predelay ago,
        // so the attack has already begun when a transient comes out.
        float peak = std::fabs(frame[0]);
        if (channels_ == 2) peak = std::max(peak, std::fabs(frame[1]));
        env += (peak > env ? attackCoeff_ : releaseCoeff_) * (peak - env);
        float gain = makeUp_;
        const float over = env * invThreshold;
        if (over > 1.0f) gain *= std::exp2(slopeLog2_ * std::log2(over));
        for (int ch = 0; ch < channels_; ++ch) {
            lines_[ch].write(frame[ch]);
            frame[ch] = gain * lines_[ch].read(lookAheadSamples_);
        }
    }
    envelope_ = env;
}

} // namespace fx
