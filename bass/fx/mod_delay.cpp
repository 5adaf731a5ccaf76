/*
 * Runs a swept delay line per channel, in place on interleaved samples, and mixes its output with
 * the input. Preparation turns the settings into sample counts and oscillator rates, allocates the
 * lines and resets; it has to come before processing. Each frame then takes one oscillator value
 * per channel, turns it into a delay, writes input plus feedback and reads the wet sample back.
 */
#include "mod_delay.h"

#include "units.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace fx {

void ModulatedDelay::prepare(const ModulatedDelaySettings& s, double sampleRate, int channels) {
    settings_ = s;
    channels_ = std::clamp(channels, 1, kMaxChannels);

    const double rateHz = CapHz(s.rateHz, sampleRate);
    lfo_.setRate(rateHz, sampleRate);
    sine_.setRate(rateHz, sampleRate);
    // For example, 2 ms at 48 kHz is a centre of 96 samples; depth 1 then sweeps 0 to 192.
    centreSamples_ = static_cast<float>(settings_.delayMs * 1e-3 * sampleRate);
    depthSamples_ = centreSamples_ * settings_.depth;
    phaseOffset_ = settings_.phaseDegrees / 360.0;
    // Wrapped into [0, 1), so -90 degrees becomes 0.75 and run() needs only one subtraction to
    // wrap the sum.
    if (phaseOffset_ < 0.0) phaseOffset_ += 1.0;
    offsetCos_ = std::cos(2.0 * std::numbers::pi * phaseOffset_);
    offsetSin_ = std::sin(2.0 * std::numbers::pi * phaseOffset_);

    // Sized for the longest reach of the effect, whatever this instance uses.
    const int maxSamples = static_cast<int>(std::ceil(s.maxReachMs * 1e-3 * sampleRate));
    maxReadSamples_ = static_cast<float>(maxSamples);
    for (auto& line : lines_) line.allocate(maxSamples + 1);
    reset();
}

void ModulatedDelay::reset() noexcept {
    for (auto& line : lines_) line.clear();
    // Cleared with the lines, or the last output before the reset would feed back into the silent
    // line.
    lastWet_.fill(0.0f);
    lfo_.reset();
    sine_.reset();
}

void ModulatedDelay::process(float* interleaved, int frames) noexcept {
    const bool sine = settings_.waveform == Waveform::Sine;
    if (channels_ == 2) {
        sine ? run<true, 2>(interleaved, frames) : run<false, 2>(interleaved, frames);
    } else {
        sine ? run<true, 1>(interleaved, frames) : run<false, 1>(interleaved, frames);
    }
}

// Waveform and channel count are template arguments, so the sample loop doesn't test them.
template <bool kSine, int kChannels>
void ModulatedDelay::run(float* interleaved, int frames) noexcept {
    const float wet = settings_.wetDryMix;
    const float dry = 1.0f - wet;
    const float feedback = settings_.feedback;
    const float centre = centreSamples_;
    const float depth = depthSamples_;
    const float maxRead = maxReadSamples_;
    for (int f = 0; f < frames; ++f) {
        float* frame = interleaved + f * kChannels;
        float lfo[2];
        if constexpr (kSine) {
            // Right = sin(x + offset) from the rotating pair.
            lfo[0] = static_cast<float>(sine_.sine());
            lfo[1] = static_cast<float>(sine_.sine() * offsetCos_ + sine_.cosine() * offsetSin_);
            sine_.advance();
        } else {
            const double phase = lfo_.phase();
            double right = phase + phaseOffset_;
            if (right >= 1.0) right -= 1.0;
            lfo[0] = TriangleOfPhase(phase);
            lfo[1] = TriangleOfPhase(right);
            lfo_.advance();
        }
        for (int ch = 0; ch < kChannels; ++ch) {
            const float delay = std::clamp(centre + depth * lfo[ch], 0.0f, maxRead);
            const float x = frame[ch];
            // The feedback path carries one extra sample so that a zero delay stays causal.
            lines_[ch].write(x + feedback * lastWet_[ch]);
            // Read after the write; this output feeds back in the next frame.
            const float y = lines_[ch].readLinear(delay);
            lastWet_[ch] = y;
            frame[ch] = dry * x + wet * y;
        }
    }
}

} // namespace fx
