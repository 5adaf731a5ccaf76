#include "waves_reverb.h"

namespace fx {

namespace {

constexpr std::array<double, WavesReverb::kLines> kLineMs = {23.3, 27.7, 31.9, 37.1};
constexpr std::array<double, 2> kDiffuserMs = {4.3, 1.6};
constexpr float kDiffusion = 0.6f;

// "High frequencies" means this much and above; the damping stops at the cutoff below so
// that even the smallest ratio leaves the lows their decay time.
constexpr double kHighHz = 5000.0;
constexpr double kMinDampingCutoffHz = 2000.0;

constexpr std::array<float, WavesReverb::kLines> kLeftSign = {1, -1, 1, -1};
constexpr std::array<float, WavesReverb::kLines> kRightSign = {1, 1, -1, -1};

inline void Hadamard4(float* v) noexcept {
    const float a = v[0] + v[1], b = v[0] - v[1], c = v[2] + v[3], d = v[2] - v[3];
    v[0] = 0.5f * (a + c);
    v[1] = 0.5f * (b + d);
    v[2] = 0.5f * (a - c);
    v[3] = 0.5f * (b - d);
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
    const double rtS = std::clamp(static_cast<double>(p.reverbTimeMs), 0.001, 3000.0) * 1e-3;
    const double ratio = std::clamp(static_cast<double>(p.highFreqRtRatio), 0.001, 0.999);
    double meanGain2 = 0.0;
    for (int i = 0; i < kLines; ++i) {
        length_[i] = std::max(2, static_cast<int>(std::lround(kLineMs[i] * 1e-3 * sampleRate)));
        const LineDamping d =
            DesignLineDamping(length_[i], sampleRate, rtS, ratio, kHighHz, kMinDampingCutoffHz);
        gain_[i] = d.gain;
        pole_[i] = d.pole;
        meanGain2 += static_cast<double>(d.gain) * d.gain / kLines;
    }
    lines_.allocate(kLines, static_cast<int>(std::ceil(kLineMs.back() * 1e-3 * sampleRate)) + 1);
    // An input sample leaves energy 1 / (1 - g^2) behind; the tail carries the input's energy.
    outScale_ = static_cast<float>(std::sqrt(1.0 - meanGain2));
    reset();
}

void WavesReverb::reset() noexcept {
    for (auto& d : diffusers_) d.clear();
    lines_.clear();
    damp_.fill(0.0f);
}

void WavesReverb::process(float* interleaved, int frames) noexcept {
    DenormalGuard guard;
    const float dry = 1.0f - wet_;
    for (int f = 0; f < frames; ++f) {
        float* frame = interleaved + f * channels_;
        const float x = inGain_ * (channels_ == 2 ? 0.5f * (frame[0] + frame[1]) : frame[0]);
        float in = x;
        for (int k = 0; k < 2; ++k) {
            const float delayed = diffusers_[k].read(diffuserDelay_[k] - 1);
            const float v = in + kDiffusion * delayed;
            diffusers_[k].write(v);
            in = delayed - kDiffusion * v;
        }

        alignas(16) float v[kLines];
        float left = 0.0f;
        float right = 0.0f;
        for (int i = 0; i < kLines; ++i) {
            const float out = lines_.read(i, length_[i] - 1);
            damp_[i] = out + pole_[i] * (damp_[i] - out);
            v[i] = gain_[i] * damp_[i];
            left += kLeftSign[i] * v[i];
            right += kRightSign[i] * v[i];
        }
        Hadamard4(v);
        for (int i = 0; i < kLines; ++i) lines_.write(i, v[i] + 0.5f * in); // unit energy in
        lines_.advance();

        const float wetLeft = outScale_ * left;
        const float wetRight = outScale_ * right;
        if (channels_ == 2) {
            frame[0] = dry * inGain_ * frame[0] + wet_ * wetLeft;
            frame[1] = dry * inGain_ * frame[1] + wet_ * wetRight;
        } else {
            frame[0] = dry * x + wet_ * 0.5f * (wetLeft + wetRight);
        }
    }
}

} // namespace fx
