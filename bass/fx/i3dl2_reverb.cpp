#include "i3dl2_reverb.h"

namespace fx {

namespace {

// Network line lengths at full density, 30 to 63 ms, none a simple ratio of another.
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

// Signs of the input into each line and of each line in the left and right outputs. The
// two output patterns are orthogonal (decorrelated channels), and each agrees with the
// input pattern on six lines, so the tail starts at once in both.
constexpr std::array<float, I3dl2Reverb::kLines> kInSign = {1, -1, 1, -1, 1, -1, 1, -1};
constexpr std::array<float, I3dl2Reverb::kLines> kLeftSign = {1, -1, 1, -1, 1, -1, -1, 1};
constexpr std::array<float, I3dl2Reverb::kLines> kRightSign = {1, -1, -1, 1, 1, -1, 1, -1};

// Fast Walsh-Hadamard transform across the eight lines of each of n frames, scaled to be
// orthogonal.
inline void Hadamard8(float (*v)[I3dl2Reverb::kMaxBlock], int n) noexcept {
    for (int span = 1; span < 8; span *= 2) {
        for (int i = 0; i < 8; i += 2 * span) {
            for (int j = i; j < i + span; ++j) {
                float* a = v[j];
                float* b = v[j + span];
                for (int t = 0; t < n; ++t) {
                    const float x = a[t];
                    const float y = b[t];
                    a[t] = x + y;
                    b[t] = x - y;
                }
            }
        }
    }
    constexpr float kScale = 0.35355339059327373f; // 1 / sqrt(8)
    for (int j = 0; j < 8; ++j) {
        for (int t = 0; t < n; ++t) v[j][t] *= kScale;
    }
}

} // namespace

void I3dl2Reverb::prepare(double sampleRate, int channels) {
    channels_ = std::clamp(channels, 1, kMaxChannels);
    const auto& p = params_;
    const double room = MbToGain(std::clamp(p.roomMb, -10000.0f, 0.0f));
    const double hfRefHz =
        CapHz(std::clamp(static_cast<double>(p.hfReferenceHz), 20.0, 20000.0), sampleRate);
    const double omegaRef = 2.0 * std::numbers::pi * hfRefHz / sampleRate;
    roomHf_.setPole(static_cast<float>(
        DampingPole(MbToGain(std::clamp(p.roomHfMb, -10000.0f, 0.0f)), omegaRef)));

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
    pre_.allocate(static_cast<int>(std::ceil((0.3 + 0.1 + 0.011) * sampleRate)) + kMaxBlock);

    diffusion_ = kMaxDiffusion * std::clamp(p.diffusionPercent, 0.0f, 100.0f) / 100.0f;
    for (int k = 0; k < 2; ++k) {
        diffuserDelay_[k] =
            std::max(1, static_cast<int>(std::lround(kDiffuserMs[k] * 1e-3 * sampleRate)));
        diffusers_[k].allocate(diffuserDelay_[k]);
    }
    block_ = std::min(kMaxBlock, std::min(diffuserDelay_[0], diffuserDelay_[1]));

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
        damp_[i].setPole(d.pole, d.gain);
        meanGain2 += static_cast<double>(d.gain) * d.gain / kLines;
        block_ = std::min(block_, length_[i]);
    }
    lines_.allocate(kLines, static_cast<int>(std::ceil(kLineMs.back() * 1e-3 * sampleRate)) + 1);
    // Each input sample leaves energy 1 / (1 - g^2) in the lines; scale the tail back to the
    // input's energy times the reverb level.
    const double reverb = MbToGain(std::clamp(p.reverbMb, -10000.0f, 2000.0f));
    lateScale_ = static_cast<float>(room * reverb * std::sqrt(1.0 - meanGain2));
    // The delays, then full scale to below a 16-bit step (96 dB) at the low-frequency rate.
    tailS_ = reflectionsS + reverbS + kLineMs.back() * 1e-3 + 1.6 * decayS;
    reset();
}

void I3dl2Reverb::reset() noexcept {
    roomHf_.y = 0.0f;
    pre_.clear();
    for (auto& d : diffusers_) d.clear();
    lines_.clear();
    for (auto& d : damp_) d.y = 0.0f;
}

void I3dl2Reverb::process(float* interleaved, int frames) noexcept {
    DenormalGuard guard;
    ScrubInput(interleaved, frames * channels_);
    for (int done = 0; done < frames;) {
        const int n = std::min(block_, frames - done);
        processBlock(interleaved + done * channels_, n);
        done += n;
    }
}

void I3dl2Reverb::processBlock(float* io, int n) noexcept {
    constexpr float kInScale = 0.35355339059327373f; // 1 / sqrt(8): unit energy injected
    // Mono input through the room's high-frequency filter.
    if (channels_ == 2) {
        for (int t = 0; t < n; ++t) mono_[t] = 0.5f * (io[2 * t] + io[2 * t + 1]);
    } else {
        std::copy_n(io, n, mono_);
    }
    for (int t = 0; t < n; ++t) mono_[t] = roomHf_.process(mono_[t]);
    pre_.writeBlock(mono_, n);

    // Early reflections: taps behind the block just written.
    for (int ch = 0; ch < 2; ++ch) {
        std::fill_n(early_[ch], n, 0.0f);
        for (int k = 0; k < kEarlyTaps; ++k) {
            pre_.addBlock(n + earlyTap_[ch][k], n, earlyGain_[ch][k], early_[ch]);
        }
    }

    // Late input, diffused by two all-passes whose delays are at least a block long.
    pre_.readBlock(n + lateTap_, n, late_);
    const float g = diffusion_;
    for (int k = 0; k < 2; ++k) {
        diffusers_[k].readBlock(diffuserDelay_[k], n, tmp_);
        for (int t = 0; t < n; ++t) {
            const float v = late_[t] + g * tmp_[t];
            late_[t] = tmp_[t] - g * v;
            tmp_[t] = v;
        }
        diffusers_[k].writeBlock(tmp_, n);
    }

    // The network: line outputs, absorption, mixing, new input.
    for (int i = 0; i < kLines; ++i) lines_.readBlock(i, length_[i], n, v_[i]);
    // Frame by frame across the lines, so the eight recursions overlap.
    FilterLines(damp_, v_, n);
    Hadamard8(v_, n);
    std::fill_n(out_[0], n, 0.0f);
    std::fill_n(out_[1], n, 0.0f);
    for (int i = 0; i < kLines; ++i) {
        float* v = v_[i];
        const float in = kInScale * kInSign[i];
        const float left = kLeftSign[i];
        const float right = kRightSign[i];
        for (int t = 0; t < n; ++t) {
            v[t] += in * late_[t];
            out_[0][t] += left * v[t];
            out_[1][t] += right * v[t];
        }
        lines_.writeBlock(i, v, n);
    }
    lines_.advance(n);

    const float scale = lateScale_;
    if (channels_ == 2) {
        for (int t = 0; t < n; ++t) {
            io[2 * t] = early_[0][t] + scale * out_[0][t];
            io[2 * t + 1] = early_[1][t] + scale * out_[1][t];
        }
    } else {
        for (int t = 0; t < n; ++t) {
            io[t] =
                0.5f * ((early_[0][t] + scale * out_[0][t]) + (early_[1][t] + scale * out_[1][t]));
        }
    }
}

} // namespace fx
