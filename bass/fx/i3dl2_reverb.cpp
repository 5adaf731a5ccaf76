#include "i3dl2_reverb.h"

namespace fx {

namespace {

// Network line lengths at full density, chosen with no common factors between them.
constexpr std::array<double, I3dl2Reverb::kLines> kLineMs = {29.7, 33.1, 37.3, 41.9,
                                                             46.1, 51.7, 56.9, 63.1};
// Density 0 shrinks the lines to this share of their full length.
constexpr double kMinDensityScale = 0.4;

// Early reflection pattern after the first one, per channel, with falling gains.
constexpr std::array<std::array<double, I3dl2Reverb::kEarlyTaps>, 2> kEarlyMs = {{
    {0.0, 2.3, 4.1, 6.7, 8.3, 10.7},
    {0.0, 1.7, 3.3, 5.9, 9.1, 10.9},
}};
constexpr std::array<double, I3dl2Reverb::kEarlyTaps> kEarlyLevel = {1.0,  -0.85, 0.75,
                                                                     -0.6, 0.5,   -0.4};

constexpr std::array<double, 2> kDiffuserMs = {4.7, 1.9};
constexpr float kMaxDiffusion = 0.7f;

// The damping never closes below this cutoff, so the lows keep their decay time.
constexpr double kMinDampingCutoffHz = 1000.0;

// Signs of the input into each line and of each line in the left and right outputs;
// the two output patterns are orthogonal, and both share half the input pattern.
constexpr std::array<float, I3dl2Reverb::kLines> kInSign = {1, -1, 1, -1, 1, -1, 1, -1};
constexpr std::array<float, I3dl2Reverb::kLines> kLeftSign = {1, -1, 1, -1, 1, -1, -1, 1};
constexpr std::array<float, I3dl2Reverb::kLines> kRightSign = {1, -1, -1, 1, 1, -1, 1, -1};

// In-place fast Walsh-Hadamard transform of eight values, scaled to be orthogonal.
inline void Hadamard8(float* v) noexcept {
    for (int span = 1; span < 8; span *= 2) {
        for (int i = 0; i < 8; i += 2 * span) {
            for (int j = i; j < i + span; ++j) {
                const float a = v[j];
                const float b = v[j + span];
                v[j] = a + b;
                v[j + span] = a - b;
            }
        }
    }
    constexpr float kScale = 0.35355339059327373f; // 1 / sqrt(8)
    for (int i = 0; i < 8; ++i) v[i] *= kScale;
}

} // namespace

void I3dl2Reverb::prepare(double sampleRate, int channels) {
    channels_ = std::clamp(channels, 1, kMaxChannels);
    const auto& p = params_;
    const double room = MbToGain(std::clamp(p.roomMb, -10000.0f, 0.0f));
    const double hfRefHz =
        CapHz(std::clamp(static_cast<double>(p.hfReferenceHz), 20.0, 20000.0), sampleRate);
    const double omegaRef = 2.0 * std::numbers::pi * hfRefHz / sampleRate;
    roomHf_.b = static_cast<float>(
        DampingPole(MbToGain(std::clamp(p.roomHfMb, -10000.0f, 0.0f)), omegaRef));

    const double reflectionsS = std::clamp(static_cast<double>(p.reflectionsDelayS), 0.0, 0.3);
    const double reverbS = std::clamp(static_cast<double>(p.reverbDelayS), 0.0, 0.1);
    const double reflections = MbToGain(std::clamp(p.reflectionsMb, -10000.0f, 1000.0f));
    double energy = 0.0;
    for (double level : kEarlyLevel) energy += level * level;
    for (int ch = 0; ch < 2; ++ch) {
        for (int k = 0; k < kEarlyTaps; ++k) {
            earlyTap_[ch][k] =
                static_cast<int>(std::lround((reflectionsS + kEarlyMs[ch][k] * 1e-3) * sampleRate));
            earlyGain_[ch][k] =
                static_cast<float>(room * reflections * kEarlyLevel[k] / std::sqrt(energy));
        }
    }
    lateTap_ = static_cast<int>(std::lround((reflectionsS + reverbS) * sampleRate));
    pre_.allocate(static_cast<int>(std::ceil((0.3 + 0.1 + 0.011) * sampleRate)));

    diffusion_ = kMaxDiffusion * std::clamp(p.diffusionPercent, 0.0f, 100.0f) / 100.0f;
    for (int k = 0; k < 2; ++k) {
        diffuserDelay_[k] =
            std::max(1, static_cast<int>(std::lround(kDiffuserMs[k] * 1e-3 * sampleRate)));
        diffusers_[k].allocate(diffuserDelay_[k]);
    }

    const double decayS = std::clamp(static_cast<double>(p.decayTimeS), 0.1, 20.0);
    const double hfRatio = std::clamp(static_cast<double>(p.decayHfRatio), 0.1, 2.0);
    const double density = std::clamp(static_cast<double>(p.densityPercent), 0.0, 100.0) / 100.0;
    const double scale = kMinDensityScale + (1.0 - kMinDensityScale) * density;
    double meanGain2 = 0.0;
    for (int i = 0; i < kLines; ++i) {
        length_[i] =
            std::max(2, static_cast<int>(std::lround(kLineMs[i] * 1e-3 * scale * sampleRate)));
        const LineDamping d = DesignLineDamping(length_[i], sampleRate, decayS, hfRatio, hfRefHz,
                                                kMinDampingCutoffHz);
        gain_[i] = d.gain;
        pole_[i] = d.pole;
        meanGain2 += static_cast<double>(d.gain) * d.gain / kLines;
    }
    lines_.allocate(kLines, static_cast<int>(std::ceil(kLineMs.back() * 1e-3 * sampleRate)) + 1);
    // Each input sample leaves energy 1 / (1 - g^2) in the lines; scale the tail back to the
    // input's energy times the reverb level.
    const double reverb = MbToGain(std::clamp(p.reverbMb, -10000.0f, 2000.0f));
    lateScale_ = static_cast<float>(room * reverb * std::sqrt(1.0 - meanGain2));
    reset();
}

void I3dl2Reverb::reset() noexcept {
    roomHf_.y = 0.0f;
    pre_.clear();
    for (auto& d : diffusers_) d.clear();
    lines_.clear();
    damp_.fill(0.0f);
}

void I3dl2Reverb::process(float* interleaved, int frames) noexcept {
    DenormalGuard guard;
    constexpr float kInScale = 0.35355339059327373f; // 1 / sqrt(8): unit energy injected
    const float g = diffusion_;
    for (int f = 0; f < frames; ++f) {
        float* frame = interleaved + f * channels_;
        const float x = channels_ == 2 ? 0.5f * (frame[0] + frame[1]) : frame[0];
        pre_.write(roomHf_.process(x));

        float early[2] = {0.0f, 0.0f};
        for (int ch = 0; ch < 2; ++ch) {
            for (int k = 0; k < kEarlyTaps; ++k)
                early[ch] += earlyGain_[ch][k] * pre_.read(earlyTap_[ch][k]);
        }

        float in = pre_.read(lateTap_);
        for (int k = 0; k < 2; ++k) {
            const float delayed = diffusers_[k].read(diffuserDelay_[k] - 1);
            const float v = in + g * delayed;
            diffusers_[k].write(v);
            in = delayed - g * v;
        }

        alignas(32) float v[kLines];
        for (int i = 0; i < kLines; ++i) v[i] = lines_.read(i, length_[i] - 1);
        for (int i = 0; i < kLines; ++i) {
            damp_[i] = v[i] + pole_[i] * (damp_[i] - v[i]);
            v[i] = gain_[i] * damp_[i];
        }
        Hadamard8(v);
        float left = 0.0f;
        float right = 0.0f;
        for (int i = 0; i < kLines; ++i) {
            const float w = v[i] + kInScale * kInSign[i] * in;
            lines_.write(i, w);
            left += kLeftSign[i] * w;
            right += kRightSign[i] * w;
        }
        lines_.advance();

        const float outLeft = early[0] + lateScale_ * left;
        const float outRight = early[1] + lateScale_ * right;
        if (channels_ == 2) {
            frame[0] = outLeft;
            frame[1] = outRight;
        } else {
            frame[0] = 0.5f * (outLeft + outRight);
        }
    }
}

} // namespace fx
