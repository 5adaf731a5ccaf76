// Distortion: pre-emphasis low-pass, a memoryless soft-clipping waveshaper and a post
// band-pass (the classic overdrive chain of Zoelzer, "DAFX", ch. 5; biquads after the audio
// EQ cookbook). The shaper saturates at full scale whatever the drive, so the output gains
// harmonics, stops growing with the input, and the output gain sets its loud level. The
// shaper runs at twice the rate, between polyphase half-band filters (Kaiser-windowed, after
// Harris, "Multirate Signal Processing", ch. 8), so that the harmonics it makes above the
// audio band are filtered out instead of folding back into it.
#pragma once

#include "biquad.h"
#include "effect.h"
#include "half_band.h"
#include "range.h"

#include <array>

namespace fx {

struct DistortionParams {
    float gainDb = kGainDb.init;
    float edgePercent = kEdgePercent.init;
    float postEqCenterFrequencyHz = kPostEqCenterFrequencyHz.init;
    float postEqBandwidthHz = kPostEqBandwidthHz.init;
    float preLowpassCutoffHz = kPreLowpassCutoffHz.init;

    // {field, min, max, default}.
    using R = Range<DistortionParams>;
    static constexpr R kGainDb{&DistortionParams::gainDb, -60, 0, -18};          // output level
    static constexpr R kEdgePercent{&DistortionParams::edgePercent, 0, 100, 15}; // drive
    static constexpr R kPostEqCenterFrequencyHz{&DistortionParams::postEqCenterFrequencyHz, 100,
                                                8000, 2400};
    static constexpr R kPostEqBandwidthHz{&DistortionParams::postEqBandwidthHz, 100, 8000, 2400};
    static constexpr R kPreLowpassCutoffHz{&DistortionParams::preLowpassCutoffHz, 100, 8000, 8000};
    static constexpr std::array kRanges{kGainDb, kEdgePercent, kPostEqCenterFrequencyHz,
                                        kPostEqBandwidthHz, kPreLowpassCutoffHz};
};

class Distortion final : public Effect {
public:
    explicit Distortion(const DistortionParams& params = {}) : params_(params) {}
    void reset() noexcept override;

private:
    void prepareFor(double sampleRate) override;
    void render(float* interleaved, int frames) noexcept override;

    DistortionParams params_;
    float drive_ = 1.0f;
    float outGain_ = 1.0f;
    BiquadCoefficients lowPass_;
    BiquadCoefficients bandPass_;
    std::array<BiquadState, kMaxChannels> lowState_{};
    std::array<BiquadState, kMaxChannels> bandState_{};

    static constexpr int kBlock = 64;
    // Odd taps of the half-band filter (at 88.2 kHz for a 44.1 kHz stream, 31 taps, Kaiser
    // beta 6.4): flat within 0.005 dB to 16 kHz, -65 dB from 28.1 kHz, so that what the
    // shaper makes between 28.1 and 44.1 kHz cannot fold back below 16 kHz.
    static constexpr std::array<float, 8> kHalfBand = {
        3.141566268e-01f, -9.423031585e-02f, 4.553147406e-02f, -2.315001501e-02f,
        1.106154722e-02f, -4.577646819e-03f, 1.442748048e-03f, -2.188425963e-04f};
    using Up = HalfBandUp<8, kBlock>;
    using Down = HalfBandDown<8, kBlock>;
    std::array<Up, kMaxChannels> up_{Up(kHalfBand), Up(kHalfBand)};
    std::array<Down, kMaxChannels> down_{Down(kHalfBand), Down(kHalfBand)};

    void processBlock(float* interleaved, int n) noexcept;
    alignas(16) float scratch_[kMaxChannels][kBlock];
    alignas(16) float twice_[2 * kBlock];
};

} // namespace fx
