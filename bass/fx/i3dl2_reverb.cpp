#include "i3dl2_reverb.h"

#include "blocks.h"
#include "line_damping.h"
#include "units.h"

#include <algorithm>
#include <cmath>
#include <numbers>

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

} // namespace

void I3dl2Reverb::prepareFor(double sampleRate) {
    using P = I3dl2ReverbParams;
    const auto& p = params_;
    const double room = MbToGain(P::kRoomMb.of(p));
    const double hfRefHz = CapHz(P::kHfReferenceHz.of(p), sampleRate);
    const double omegaRef = 2.0 * std::numbers::pi * hfRefHz / sampleRate;
    roomHf_.setPole(static_cast<float>(DampingPole(MbToGain(P::kRoomHfMb.of(p)), omegaRef)));

    const double reflectionsS = P::kReflectionsDelayS.of(p);
    const double reverbS = P::kReverbDelayS.of(p);
    const double reflections = MbToGain(P::kReflectionsMb.of(p));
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
    // Room for the furthest tap, early or late, at the longest delays, a block behind.
    double longestEarlyMs = 0.0;
    for (const auto& taps : kEarlyMs) {
        longestEarlyMs = std::max(longestEarlyMs, *std::max_element(taps.begin(), taps.end()));
    }
    const double furthestS =
        static_cast<double>(P::kReflectionsDelayS.max) +
        std::max(static_cast<double>(P::kReverbDelayS.max), longestEarlyMs * 1e-3);
    pre_.allocate(static_cast<int>(std::ceil(furthestS * sampleRate)) + 1 + kMaxBlock);

    diffusion_ = kMaxDiffusion * P::kDiffusionPercent.of(p) / 100.0f;
    diffuser_.prepare(kDiffuserMs, sampleRate);

    const double decayS = P::kDecayTimeS.of(p);
    const double hfRatio = P::kDecayHfRatio.of(p);
    const double density = P::kDensityPercent.of(p) / 100.0;
    lines_.prepare(kLineMs, kMinDensityScale + (1.0 - kMinDensityScale) * density, sampleRate);
    std::array<double, kLines> gains{};
    for (int i = 0; i < kLines; ++i) {
        const LineDamping d = DesignLineDamping(lines_.length(i), sampleRate, decayS, hfRatio,
                                                hfRefHz, kMinDampingCutoffHz);
        damp_[i].setPole(d.pole, d.gain);
        gains[i] = d.gain;
    }
    block_ = ReverbBlockFrames(diffuser_, lines_);
    const double reverb = MbToGain(P::kReverbMb.of(p));
    lateScale_ = static_cast<float>(room * reverb * TailEnergyScale(gains));
    tailS_ = reflectionsS + reverbS + lines_.longestSeconds() + RingOutSeconds(decayS);
    reset();
}

void I3dl2Reverb::reset() noexcept {
    roomHf_.y = 0.0f;
    pre_.clear();
    diffuser_.clear();
    lines_.clear();
    for (auto& d : damp_) d.y = 0.0f;
}

void I3dl2Reverb::render(float* interleaved, int frames) noexcept {
    ForEachBlock(interleaved, frames, channels(), block_,
                 [this](float* block, int n) { processBlock(block, n); });
}

void I3dl2Reverb::processBlock(float* io, int n) noexcept {
    constexpr float kInScale = 0.35355339059327373f; // 1 / sqrt(8): unit energy injected
    // Mono input through the room's high-frequency filter.
    if (channels() == 2) {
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

    // Late input, diffused.
    pre_.readBlock(n + lateTap_, n, late_);
    diffuser_.process(late_, n, diffusion_);

    // The network: line outputs, absorption, mixing, new input.
    lines_.read(v_, n);
    // Frame by frame across the lines, so the eight recursions overlap.
    FilterLines(damp_, v_, n);
    HadamardMix<kLines>(v_, n);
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
    }
    lines_.write(v_, n);

    const float scale = lateScale_;
    if (channels() == 2) {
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
