// I3DL2 room reverb: a tapped delay line for the early reflections, then a feedback delay
// network of eight lines with an orthogonal (Hadamard) mixing matrix, per-line gains from
// the decay time and one-pole absorption filters for the high-frequency ratio, after Jot
// and Chaigne, "Digital delay networks for designing artificial reverberators" (AES 1991).
// Two Schroeder all-passes diffuse the network's input. Output is wet only: at the defaults
// the first reflection leaves 7 ms after the input and the late tail 18 ms after it,
// decaying 60 dB in 1.49 s at low frequencies and 1.24 s at 5 kHz.
#pragma once

#include "delay_line.h"
#include "effect.h"
#include "one_pole.h"
#include "range.h"
#include "reverb_parts.h"

#include <array>

namespace fx {

struct I3dl2ReverbParams {
    float roomMb = kRoomMb.init;
    float roomHfMb = kRoomHfMb.init;
    float roomRolloffFactor = kRoomRolloffFactor.init;
    float decayTimeS = kDecayTimeS.init;
    float decayHfRatio = kDecayHfRatio.init;
    float reflectionsMb = kReflectionsMb.init;
    float reflectionsDelayS = kReflectionsDelayS.init;
    float reverbMb = kReverbMb.init;
    float reverbDelayS = kReverbDelayS.init;
    float diffusionPercent = kDiffusionPercent.init;
    float densityPercent = kDensityPercent.init;
    float hfReferenceHz = kHfReferenceHz.init;

    // {field, min, max, default}; the input line holds the longest delays.
    using R = Range<I3dl2ReverbParams>;
    using P = I3dl2ReverbParams;
    static constexpr R kRoomMb{&P::roomMb, -10000, 0, -1000};    // level of the whole effect
    static constexpr R kRoomHfMb{&P::roomHfMb, -10000, 0, -100}; // extra level at hfReferenceHz
    // Distance rolloff, moot for a stream without a position in space.
    static constexpr R kRoomRolloffFactor{&P::roomRolloffFactor, 0, 10, 0};
    static constexpr R kDecayTimeS{&P::decayTimeS, 0.1f, 20, 1.49f}; // RT60 at low frequencies
    // RT60 at hfReferenceHz over decayTimeS; the highs decay no slower than the lows.
    static constexpr R kDecayHfRatio{&P::decayHfRatio, 0.1f, 2, 0.83f};
    // Early reflections relative to the room.
    static constexpr R kReflectionsMb{&P::reflectionsMb, -10000, 1000, -2602};
    // First reflection after the input.
    static constexpr R kReflectionsDelayS{&P::reflectionsDelayS, 0, 0.3f, 0.007f};
    // Late reverberation relative to the room.
    static constexpr R kReverbMb{&P::reverbMb, -10000, 2000, 200};
    // Late reverberation after the first reflection.
    static constexpr R kReverbDelayS{&P::reverbDelayS, 0, 0.1f, 0.011f};
    // Echo density of the tail.
    static constexpr R kDiffusionPercent{&P::diffusionPercent, 0, 100, 100};
    // Modal density: scales the network's lines.
    static constexpr R kDensityPercent{&P::densityPercent, 0, 100, 100};
    static constexpr R kHfReferenceHz{&P::hfReferenceHz, 20, 20000, 5000};
    static constexpr std::array kRanges{
        kRoomMb,       kRoomHfMb,         kRoomRolloffFactor, kDecayTimeS,
        kDecayHfRatio, kReflectionsMb,    kReflectionsDelayS, kReverbMb,
        kReverbDelayS, kDiffusionPercent, kDensityPercent,    kHfReferenceHz};
};

class I3dl2Reverb final : public Effect {
public:
    static constexpr int kLines = 8;
    static constexpr int kEarlyTaps = 6;
    static constexpr int kMaxBlock = kReverbBlock;

    explicit I3dl2Reverb(const I3dl2ReverbParams& params = {}) : params_(params) {}
    void reset() noexcept override;
    double tailSeconds() const noexcept override { return tailS_; }

private:
    void prepareFor(double sampleRate) override;
    void render(float* interleaved, int frames) noexcept override;

    I3dl2ReverbParams params_;
    OnePole roomHf_;
    DelayLine pre_; // input, for the early taps and the network's predelay
    std::array<std::array<int, kEarlyTaps>, 2> earlyTap_{};
    std::array<std::array<float, kEarlyTaps>, 2> earlyGain_{};
    int lateTap_ = 0;
    float diffusion_ = 0.0f;
    Diffuser diffuser_;
    NetworkLines<kLines> lines_;
    std::array<OnePole, kLines> damp_{}; // absorption with the loop gain folded in
    float lateScale_ = 0.0f;
    double tailS_ = 0.0;
    int block_ = kMaxBlock;

    void processBlock(float* interleaved, int n) noexcept;

    // Scratch for one block.
    alignas(16) float mono_[kMaxBlock];
    alignas(16) float late_[kMaxBlock];
    alignas(16) float early_[2][kMaxBlock];
    alignas(16) float out_[2][kMaxBlock];
    alignas(16) float v_[kLines][kMaxBlock];
};

} // namespace fx
