#include "waves_reverb.h"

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

// Orthogonal 4 x 4 Hadamard mix of each of n frames.
inline void Hadamard4(float (*v)[WavesReverb::kMaxBlock], int n) noexcept {
    for (int t = 0; t < n; ++t) {
        const float a = v[0][t] + v[1][t], b = v[0][t] - v[1][t];
        const float c = v[2][t] + v[3][t], d = v[2][t] - v[3][t];
        v[0][t] = 0.5f * (a + c);
        v[1][t] = 0.5f * (b + d);
        v[2][t] = 0.5f * (a - c);
        v[3][t] = 0.5f * (b - d);
    }
}

} // namespace

void WavesReverb::prepare(double sampleRate, int channels) {
    channels_ = std::clamp(channels, 1, kMaxChannels);
    const auto& p = params_;
    inGain_ = DbToGain(std::clamp(p.inGainDb, -96.0f, 0.0f));
    wet_ = DbToGain(std::clamp(p.reverbMixDb, -96.0f, 0.0f));
    for (int k = 0; k < 2; ++k) {
        diffuserDelay_[k] =
            std::max(1, static_cast<int>(std::lround(kDiffuserMs[k] * 1e-3 * sampleRate)));
        diffusers_[k].allocate(diffuserDelay_[k]);
    }
    block_ = std::min(kMaxBlock, std::min(diffuserDelay_[0], diffuserDelay_[1]));
    const double rtS = std::clamp(static_cast<double>(p.reverbTimeMs), 0.001, 3000.0) * 1e-3;
    const double ratio = std::clamp(static_cast<double>(p.highFreqRtRatio), 0.001, 0.999);
    double meanGain2 = 0.0;
    for (int i = 0; i < kLines; ++i) {
        length_[i] = std::max(2, static_cast<int>(std::lround(kLineMs[i] * 1e-3 * sampleRate)));
        damp_.set(
            0, static_cast<std::size_t>(i),
            DesignLineLowPass(length_[i], sampleRate, rtS, ratio, kHighHz, kMinDampingCutoffHz));
        const double gain = DecayGain(length_[i], sampleRate, rtS);
        meanGain2 += gain * gain / kLines;
        block_ = std::min(block_, length_[i]);
    }
    lines_.allocate(kLines, static_cast<int>(std::ceil(kLineMs.back() * 1e-3 * sampleRate)) + 1);
    // An input sample leaves energy 1 / (1 - g^2) behind; the tail carries the input's energy.
    outScale_ = static_cast<float>(std::sqrt(1.0 - meanGain2));
    // From full scale to below a 16-bit step (96 dB) at the low-frequency decay rate.
    tailS_ = kLineMs.back() * 1e-3 + 1.6 * rtS;
    reset();
}

void WavesReverb::reset() noexcept {
    for (auto& d : diffusers_) d.clear();
    lines_.clear();
    damp_.clear();
}

void WavesReverb::process(float* interleaved, int frames) noexcept {
    DenormalGuard guard;
    ScrubInput(interleaved, frames * channels_);
    for (int done = 0; done < frames;) {
        const int n = std::min(block_, frames - done);
        processBlock(interleaved + done * channels_, n);
        done += n;
    }
}

void WavesReverb::processBlock(float* io, int n) noexcept {
    const float inGain = inGain_;
    if (channels_ == 2) {
        for (int t = 0; t < n; ++t) in_[t] = inGain * (0.5f * (io[2 * t] + io[2 * t + 1]));
    } else {
        for (int t = 0; t < n; ++t) in_[t] = inGain * io[t];
    }
    // Two all-passes whose delays are at least a block long.
    for (int k = 0; k < 2; ++k) {
        diffusers_[k].readBlock(diffuserDelay_[k], n, tmp_);
        for (int t = 0; t < n; ++t) {
            const float v = in_[t] + kDiffusion * tmp_[t];
            in_[t] = tmp_[t] - kDiffusion * v;
            tmp_[t] = v;
        }
        diffusers_[k].writeBlock(tmp_, n);
    }

    // Line outputs, damped frame by frame across the lines so the recursions overlap; the
    // wet output taps them before they mix.
    for (int i = 0; i < kLines; ++i) lines_.readBlock(i, length_[i], n, v_[i]);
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
    Hadamard4(v_, n);
    for (int i = 0; i < kLines; ++i) {
        float* v = v_[i];
        for (int t = 0; t < n; ++t) v[t] += 0.5f * in_[t]; // unit energy in
        lines_.writeBlock(i, v, n);
    }
    lines_.advance(n);

    const float dry = (1.0f - wet_) * inGain;
    const float wet = wet_ * outScale_;
    if (channels_ == 2) {
        for (int t = 0; t < n; ++t) {
            io[2 * t] = dry * io[2 * t] + wet * out_[0][t];
            io[2 * t + 1] = dry * io[2 * t + 1] + wet * out_[1][t];
        }
    } else {
        for (int t = 0; t < n; ++t) io[t] = dry * io[t] + wet * (0.5f * (out_[0][t] + out_[1][t]));
    }
}

} // namespace fx
