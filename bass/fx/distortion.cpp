#include "distortion.h"

namespace fx {

namespace {

// Drive into the shaper per percent of Edge: 15 % drives ten times (20 dB), 100 % 61 times.
constexpr float kDrivePerPercent = 0.6f;

// Rational approximation of tanh: slope 1 at 0, reaching +-1 with zero slope at +-3.
inline float SoftClip(float u) noexcept {
    u = std::clamp(u, -3.0f, 3.0f);
    const float u2 = u * u;
    return u * (27.0f + u2) / (27.0f + 9.0f * u2);
}

} // namespace

void Distortion::prepare(double sampleRate, int channels) {
    channels_ = std::clamp(channels, 1, kMaxChannels);
    drive_ = 1.0f + kDrivePerPercent * std::clamp(params_.edgePercent, 0.0f, 100.0f);
    outGain_ = DbToGain(std::clamp(params_.gainDb, -60.0f, 0.0f));
    const double cutoffHz = CapHz(
        std::clamp(static_cast<double>(params_.preLowpassCutoffHz), 100.0, 8000.0), sampleRate);
    lowPass_ = BiquadCoefficients::LowPass(cutoffHz, sampleRate, std::numbers::sqrt2 / 2.0);
    const double centreHz =
        CapHz(std::clamp(static_cast<double>(params_.postEqCenterFrequencyHz), 100.0, 8000.0),
              sampleRate);
    const double bandwidthHz =
        std::clamp(static_cast<double>(params_.postEqBandwidthHz), 100.0, 8000.0);
    bandPass_ = BiquadCoefficients::BandPass(centreHz, sampleRate, centreHz / bandwidthHz);
    reset();
}

void Distortion::reset() noexcept {
    lowState_.fill({});
    bandState_.fill({});
}

void Distortion::process(float* interleaved, int frames) noexcept {
    DenormalGuard guard;
    const BiquadCoefficients lp = lowPass_;
    const BiquadCoefficients bp = bandPass_;
    const float drive = drive_;
    const float outGain = outGain_;
    for (int ch = 0; ch < channels_; ++ch) {
        BiquadState low = lowState_[ch];
        BiquadState band = bandState_[ch];
        for (int f = 0; f < frames; ++f) {
            float& s = interleaved[f * channels_ + ch];
            const float shaped = SoftClip(drive * low.process(lp, s));
            s = outGain * band.process(bp, shaped);
        }
        lowState_[ch] = low;
        bandState_[ch] = band;
    }
}

} // namespace fx
