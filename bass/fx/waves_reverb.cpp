#include "waves_reverb.h"

#include "blocks.h"
#include "line_damping.h"
#include "units.h"

#include <algorithm>

namespace fx {

namespace {

constexpr std::array<double, WavesReverb::kLines> kLineMs = {23.3, 27.7, 31.9, 37.1};
constexpr std::array<double, 2> kDiffuserMs = {4.3, 1.6};
constexpr float kDiffusion = 0.6f;

// "High frequencies" means this much and above. The damping's cutoff stays at or above the
// one below, so that even the smallest ratio leaves everything up to 1 kHz (the keys'
// octave) within 12 % of its decay time; the second-order slope still takes 8 dB a pass off
// 4 kHz and 19 dB off 8 kHz.
constexpr double kHighHz = 5000.0;
constexpr double kMinDampingCutoffHz = 2200.0;

constexpr std::array<float, WavesReverb::kLines> kLeftSign = {1, -1, 1, -1};
constexpr std::array<float, WavesReverb::kLines> kRightSign = {1, 1, -1, -1};

} // namespace

void WavesReverb::prepareFor(double sampleRate) {
    using P = WavesReverbParams;
    const auto& p = params_;
    inGain_ = DbToGain(P::kInGainDb.of(p));
    wet_ = DbToGain(P::kReverbMixDb.of(p));
    diffuser_.prepare(kDiffuserMs, sampleRate);
    const double rtS = P::kReverbTimeMs.of(p) * 1e-3;
    const double ratio = P::kHighFreqRtRatio.of(p);
    lines_.prepare(kLineMs, 1.0, sampleRate);
    std::array<double, kLines> gains{};
    for (int i = 0; i < kLines; ++i) {
        const int length = lines_.length(i);
        damp_.set(0, static_cast<std::size_t>(i),
                  DesignLineLowPass(length, sampleRate, rtS, ratio, kHighHz, kMinDampingCutoffHz));
        gains[i] = DecayGain(length, sampleRate, rtS);
    }
    block_ = ReverbBlockFrames(diffuser_, lines_);
    outScale_ = static_cast<float>(TailEnergyScale(gains));
    tailS_ = lines_.longestSeconds() + RingOutSeconds(rtS);
    reset();
}

void WavesReverb::reset() noexcept {
    diffuser_.clear();
    lines_.clear();
    damp_.clear();
}

void WavesReverb::render(float* interleaved, int frames) noexcept {
    ForEachBlock(interleaved, frames, channels(), block_,
                 [this](float* block, int n) { processBlock(block, n); });
}

void WavesReverb::processBlock(float* io, int n) noexcept {
    const float inGain = inGain_;
    if (channels() == 2) {
        for (int t = 0; t < n; ++t) in_[t] = inGain * (0.5f * (io[2 * t] + io[2 * t + 1]));
    } else {
        for (int t = 0; t < n; ++t) in_[t] = inGain * io[t];
    }
    diffuser_.process(in_, n, kDiffusion);

    // Line outputs, damped frame by frame across the lines so the recursions overlap; the
    // wet output taps them before they mix.
    lines_.read(v_, n);
    damp_.process(v_, n);
    std::fill_n(out_[0], n, 0.0f);
    std::fill_n(out_[1], n, 0.0f);
    for (int i = 0; i < kLines; ++i) {
        const float* v = v_[i];
        const float left = kLeftSign[i];
        const float right = kRightSign[i];
        for (int t = 0; t < n; ++t) {
            out_[0][t] += left * v[t];
            out_[1][t] += right * v[t];
        }
    }
    HadamardMix<kLines>(v_, n);
    for (int i = 0; i < kLines; ++i) {
        float* v = v_[i];
        for (int t = 0; t < n; ++t) v[t] += 0.5f * in_[t]; // unit energy in
    }
    lines_.write(v_, n);

    const float dry = (1.0f - wet_) * inGain;
    const float wet = wet_ * outScale_;
    if (channels() == 2) {
        for (int t = 0; t < n; ++t) {
            io[2 * t] = dry * io[2 * t] + wet * out_[0][t];
            io[2 * t + 1] = dry * io[2 * t + 1] + wet * out_[1][t];
        }
    } else {
        for (int t = 0; t < n; ++t) io[t] = dry * io[t] + wet * (0.5f * (out_[0][t] + out_[1][t]));
    }
}

} // namespace fx
