// I3DL2 room reverb: a tapped delay line for the early reflections, then a feedback delay
// network of eight lines with an orthogonal (Hadamard) mixing matrix, per-line gains from
// the decay time and one-pole absorption filters for the high-frequency ratio, after Jot
// and Chaigne, "Digital delay networks for designing artificial reverberators" (AES 1991).
// Two Schroeder all-passes diffuse the network's input. Output is wet only: at the defaults
// the first reflection leaves 7 ms after the input and the late tail 18 ms after it,
// decaying 60 dB in 1.49 s at low frequencies and 1.24 s at 5 kHz.
#pragma once

#include "dsp.h"
#include "effect.h"

#include <array>

namespace fx {

struct I3dl2ReverbParams {
    float roomMb = -1000.0f;  // -10000..0, level of the whole effect
    float roomHfMb = -100.0f; // -10000..0, extra level at hfReferenceHz
    float roomRolloffFactor =
        0.0f;                   // 0..10; distance rolloff, moot for a stream without 3D position
    float decayTimeS = 1.49f;   // 0.1..20, RT60 at low frequencies
    float decayHfRatio = 0.83f; // 0.1..2, RT60 at hfReferenceHz over decayTimeS (held at 1 at most)
    float reflectionsMb = -2602.0f;   // -10000..1000, early reflections relative to room
    float reflectionsDelayS = 0.007f; // 0..0.3, first reflection after the input
    float reverbMb = 200.0f;          // -10000..2000, late reverberation relative to room
    float reverbDelayS = 0.011f;      // 0..0.1, late reverberation after the first reflection
    float diffusionPercent = 100.0f;  // 0..100, echo density of the tail
    float densityPercent = 100.0f;    // 0..100, modal density (scales the network's lines)
    float hfReferenceHz = 5000.0f;    // 20..20000
};

class I3dl2Reverb final : public Effect {
public:
    static constexpr int kLines = 8;
    static constexpr int kEarlyTaps = 6;
    // Frames per inner block; no block is longer than the shortest recirculating delay, so
    // every sample a block reads back was written before it.
    static constexpr int kMaxBlock = 64;

    explicit I3dl2Reverb(const I3dl2ReverbParams& params = {}) : params_(params) {}
    void prepare(double sampleRate, int channels) override;
    void reset() noexcept override;
    void process(float* interleaved, int frames) noexcept override;
    double tailSeconds() const noexcept override { return tailS_; }

private:
    I3dl2ReverbParams params_;
    int channels_ = 2;
    OnePole roomHf_;
    DelayLine pre_; // input, for the early taps and the network's predelay
    std::array<std::array<int, kEarlyTaps>, 2> earlyTap_{};
    std::array<std::array<float, kEarlyTaps>, 2> earlyGain_{};
    int lateTap_ = 0;
    float diffusion_ = 0.0f;
    std::array<DelayLine, 2> diffusers_;
    std::array<int, 2> diffuserDelay_{};
    MultiDelay lines_;
    std::array<int, kLines> length_{};
    std::array<OnePole, kLines> damp_{}; // absorption with the loop gain folded in
    float lateScale_ = 0.0f;
    double tailS_ = 0.0;
    int block_ = kMaxBlock;

    void processBlock(float* interleaved, int n) noexcept;

    // Scratch for one block.
    alignas(16) float mono_[kMaxBlock];
    alignas(16) float late_[kMaxBlock];
    alignas(16) float tmp_[kMaxBlock];
    alignas(16) float early_[2][kMaxBlock];
    alignas(16) float out_[2][kMaxBlock];
    alignas(16) float v_[kLines][kMaxBlock];
};

} // namespace fx
