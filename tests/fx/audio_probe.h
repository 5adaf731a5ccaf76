// The effect tests' signals and rendering, and their calls into the listening kit on
// interleaved float buffers: signals in, levels, tones, delays and decay times out.
#pragma once

#include "effect.h"
#include "listen.h"

#include <cstddef>
#include <vector>

namespace fxtest {

using Buffer = std::vector<float>;

inline constexpr double kRate = 44100.0;

// Runs effect over buffer in place, blockFrames at a time (the last block may be short).
void Render(fx::Effect& effect, Buffer& buffer, int channels, int blockFrames = 441);

Buffer Silence(double seconds, double sampleRate, int channels = 2);
Buffer Sine(double hz, double amplitude, double seconds, double sampleRate, int channels = 2);
// Uniform noise in [-amplitude, amplitude] from a fixed seed.
Buffer Noise(double amplitude, double seconds, double sampleRate, int channels = 2,
             unsigned seed = 1);
// 1 at frame 0 of every channel.
Buffer Impulse(double seconds, double sampleRate, int channels = 2);

std::size_t Frames(const Buffer& b, int channels);
std::size_t FrameAt(double seconds, double sampleRate);

// One channel of an interleaved buffer, for the listening kit (tests/listen).
listening::Channel ChannelOf(const Buffer& b, int channels, int channel, double sampleRate = kRate);

// The kit's measurements on one channel of an interleaved buffer, or on all of them (channel
// -1), over [begin, end) frames.
using listening::ToDb;
double Peak(const Buffer& b, int channels, int channel, std::size_t begin, std::size_t end);
double Rms(const Buffer& b, int channels, int channel, std::size_t begin, std::size_t end);
double ToneAmplitude(const Buffer& b, int channels, int channel, double hz, double sampleRate,
                     std::size_t begin, std::size_t end);
double OffHarmonicDb(const Buffer& b, int channels, int channel, double hz, double sampleRate,
                     std::size_t begin, std::size_t end);

// Steady-state gain in dB of effect for a sine of hz at amplitude (fresh effect each call).
double SineGainDb(fx::Effect& effect, double hz, double amplitude, double sampleRate);

// RT60 in seconds of a stereo impulse response in the octave band round bandHz.
double Rt60(const Buffer& response, double sampleRate, double bandHz);

// The wet delay an effect applies over time, read from clicks every spacingMs: for each
// click the strongest wet sample in [lowMs, highMs] after it, refined between neighbours.
struct DelayTrack {
    std::vector<double> timeS;
    std::vector<double> leftMs;
    std::vector<double> rightMs;
};
DelayTrack TrackDelay(fx::Effect& effect, double wetMix, double sampleRate, double seconds,
                      double spacingMs, double lowMs, double highMs);

using listening::Cycle;
using listening::MeasureCycle;

} // namespace fxtest
