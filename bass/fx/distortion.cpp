/*
 * Turns the parameters into a drive, two biquads and an output gain, then runs the audio through
 * low-pass, soft clipper and band-pass in blocks of at most kBlock frames. Within a block the
 * samples are first split per channel into scratch_, shaped there at twice the rate, and
 * interleaved again on the way out. Filter states and resampler histories carry over from block to
 * block, so successive blocks join without a break until reset() clears them.
 */
#include "distortion.h"

#include "blocks.h"
#include "units.h"

#include <algorithm>
#include <numbers>

namespace fx {

namespace {

// Drive into the shaper per percent of Edge: 15 % drives ten times (20 dB), 100 % 61 times.
constexpr float kDrivePerPercent = 0.6f;

// Rational approximation of tanh: slope 1 at 0, reaching +-1 with zero slope at +-3.
inline float SoftClip(float u) noexcept {
    // The clamp is needed because the fraction itself grows like u / 9 for large u. At u = 3 it
    // gives 3 * 36 / 108 = 1, so the curve meets the limit without a step.
    u = std::max(-3.0f, std::min(u, 3.0f));
    const float u2 = u * u;
    return u * (27.0f + u2) / (27.0f + 9.0f * u2);
}

} // namespace

void Distortion::prepareFor(double sampleRate) {
    using P = DistortionParams;
    drive_ = 1.0f + kDrivePerPercent * P::kEdgePercent.of(params_);
    outGain_ = DbToGain(P::kGainDb.of(params_));
    const double cutoffHz = CapHz(P::kPreLowpassCutoffHz.of(params_), sampleRate);
    // A q of 0.7071 makes this a Butterworth low-pass, flat up to the cutoff without a peak.
    lowPass_ = BiquadCoefficients::LowPass(cutoffHz, sampleRate, std::numbers::sqrt2 / 2.0);
    const double centreHz = CapHz(P::kPostEqCenterFrequencyHz.of(params_), sampleRate);
    const double bandwidthHz = P::kPostEqBandwidthHz.of(params_);
    // q uses the capped centre, so the bandwidth in hertz holds when the sample rate lowers the
    // centre. The defaults give 2400 / 2400 = 1.
    bandPass_ = BiquadCoefficients::BandPass(centreHz, sampleRate, centreHz / bandwidthHz);
    reset();
}

void Distortion::reset() noexcept {
    lowState_.fill({});
    bandState_.fill({});
    for (int ch = 0; ch < kMaxChannels; ++ch) {
        up_[ch].clear();
        down_[ch].clear();
    }
}

void Distortion::render(float* interleaved, int frames) noexcept {
    ForEachBlock(interleaved, frames, channels(), kBlock,
                 [this](float* block, int n) { processBlock(block, n); });
}

void Distortion::processBlock(float* io, int n) noexcept {
    const BiquadCoefficients lp = lowPass_;
    const BiquadCoefficients bp = bandPass_;
    const float drive = drive_;
    const float outGain = outGain_;
    // Filter, shape, filter in separate passes: the channels' recursions overlap and the
    // shaper runs on whole vectors.
    BiquadState low[kMaxChannels] = {lowState_[0], lowState_[1]};
    // Both states are loaded in mono too; the second then goes back unchanged.
    BiquadState band[kMaxChannels] = {bandState_[0], bandState_[1]};
    if (channels() == 2) {
        for (int t = 0; t < n; ++t) {
            scratch_[0][t] = low[0].process(lp, io[2 * t]);
            scratch_[1][t] = low[1].process(lp, io[2 * t + 1]);
        }
    } else {
        for (int t = 0; t < n; ++t) scratch_[0][t] = low[0].process(lp, io[t]);
    }
    // The shaper at twice the rate.
    for (int ch = 0; ch < channels(); ++ch) {
        float* s = scratch_[ch];
        // twice_ is shared by the channels, so one channel must be upsampled, shaped and brought
        // back down before the next begins. n samples become 2 * n and return as n in the same
        // scratch row.
        up_[ch].process(s, n, twice_);
        for (int t = 0; t < 2 * n; ++t) twice_[t] = SoftClip(drive * twice_[t]);
        down_[ch].process(twice_, n, s);
    }
    if (channels() == 2) {
        for (int t = 0; t < n; ++t) {
            io[2 * t] = outGain * band[0].process(bp, scratch_[0][t]);
            io[2 * t + 1] = outGain * band[1].process(bp, scratch_[1][t]);
        }
    } else {
        for (int t = 0; t < n; ++t) io[t] = outGain * band[0].process(bp, scratch_[0][t]);
    }
    lowState_ = {low[0], low[1]};
    bandState_ = {band[0], band[1]};
}

} // namespace fx
