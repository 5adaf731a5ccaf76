/*
 * Makes interleaved test signals, runs effects over them and passes the results to the listening
 * kit for measuring. Channel ch of frame f lies at f * channels + ch, and lengths and ranges count
 * frames, not samples. The signal makers start from Silence, which fixes the length, and fill it
 * in. Render keeps the effect's state from call to call and expects a prepared effect; SineGainDb
 * and TrackDelay call prepare themselves.
 */
#include "audio_probe.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

namespace fxtest {

void Render(fx::Effect& effect, Buffer& buffer, int channels, int blockFrames) {
    const std::size_t frames = Frames(buffer, channels);
    for (std::size_t f = 0; f < frames; f += static_cast<std::size_t>(blockFrames)) {
        // The last block takes what is left: 1000 frames by 441 run as 441, 441 and 118.
        // blockFrames must be positive or the loop would not advance.
        const int n = static_cast<int>(std::min<std::size_t>(blockFrames, frames - f));
        effect.process(buffer.data() + f * channels, n);
    }
}

std::size_t Frames(const Buffer& b, int channels) {
    return b.size() / channels;
}
std::size_t FrameAt(double seconds, double sampleRate) {
    // Rounds to the nearest frame, so a product that falls just short of a whole number loses
    // none: 0.2 s at 44100 is 8820.
    return static_cast<std::size_t>(std::llround(seconds * sampleRate));
}

Buffer Silence(double seconds, double sampleRate, int channels) {
    return Buffer(FrameAt(seconds, sampleRate) * channels, 0.0f);
}

Buffer Sine(double hz, double amplitude, double seconds, double sampleRate, int channels) {
    Buffer b = Silence(seconds, sampleRate, channels);
    for (std::size_t f = 0; f < Frames(b, channels); ++f) {
        const float v =
            static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz *
                                                    static_cast<double>(f) / sampleRate));
        for (int ch = 0; ch < channels; ++ch) b[f * channels + ch] = v;
    }
    return b;
}

Buffer Noise(double amplitude, double seconds, double sampleRate, int channels, unsigned seed) {
    Buffer b = Silence(seconds, sampleRate, channels);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(static_cast<float>(-amplitude),
                                               static_cast<float>(amplitude));
    for (float& s : b) s = dist(rng);
    return b;
}

Buffer Impulse(double seconds, double sampleRate, int channels) {
    Buffer b = Silence(seconds, sampleRate, channels);
    // Writes frame 0 unconditionally, so the length must round to at least one frame.
    for (int ch = 0; ch < channels; ++ch) b[ch] = 1.0f;
    return b;
}

listening::Channel ChannelOf(const Buffer& b, int channels, int channel, double sampleRate) {
    return listening::Channel::Interleaved(b, channels, channel, sampleRate);
}

namespace {

// Every sample of every channel as one channel, with the frame range to match.
struct AllChannels {
    listening::Channel samples;
    std::size_t begin, end;
};
// Frame bounds become sample bounds: stereo frames [100, 200) are samples [200, 400). kRate is
// passed whatever the buffer's own rate, since Peak and Rms take none.
AllChannels Flat(const Buffer& b, int channels, std::size_t begin, std::size_t end) {
    const auto n = static_cast<std::size_t>(channels);
    return {listening::Channel(std::span<const float>(b), kRate), begin * n, end * n};
}

} // namespace

double Peak(const Buffer& b, int channels, int channel, std::size_t begin, std::size_t end) {
    if (channel < 0) {
        const AllChannels all = Flat(b, channels, begin, end);
        return listening::Peak(all.samples, all.begin, all.end);
    }
    return listening::Peak(ChannelOf(b, channels, channel), begin, end);
}

double Rms(const Buffer& b, int channels, int channel, std::size_t begin, std::size_t end) {
    if (channel < 0) {
        const AllChannels all = Flat(b, channels, begin, end);
        return listening::Rms(all.samples, all.begin, all.end);
    }
    return listening::Rms(ChannelOf(b, channels, channel), begin, end);
}

double ToneAmplitude(const Buffer& b, int channels, int channel, double hz, double sampleRate,
                     std::size_t begin, std::size_t end) {
    return listening::ToneAmplitude(ChannelOf(b, channels, channel, sampleRate), hz, begin, end);
}

double OffHarmonicDb(const Buffer& b, int channels, int channel, double hz, double sampleRate,
                     std::size_t begin, std::size_t end) {
    return listening::OffHarmonicDb(ChannelOf(b, channels, channel, sampleRate), hz, begin, end);
}

double SineGainDb(fx::Effect& effect, double hz, double amplitude, double sampleRate) {
    effect.prepare(sampleRate, 2);
    Buffer b = Sine(hz, amplitude, 0.5, sampleRate);
    Render(effect, b, 2);
    // The last 0.2 s, a whole number of cycles or near enough for the projection.
    const std::size_t end = Frames(b, 2);
    // Measuring only the end leaves the effect 0.3 s to settle; at 44100 that is frames 13230 to
    // 22050.
    const std::size_t begin = end - FrameAt(0.2, sampleRate);
    // Dividing by the input amplitude makes an unchanged tone a ratio of 1, so amplitude must not
    // be zero.
    return ToDb(ToneAmplitude(b, 2, 0, hz, sampleRate, begin, end) / amplitude);
}

double Rt60(const Buffer& response, double sampleRate, double bandHz) {
    // Reads channels 0 and 1 with a stride of two, so a mono response does not fit.
    return listening::OctaveBandRt60S(ChannelOf(response, 2, 0, sampleRate),
                                      ChannelOf(response, 2, 1, sampleRate), bandHz);
}

DelayTrack TrackDelay(fx::Effect& effect, double wetMix, double sampleRate, double seconds,
                      double spacingMs, double lowMs, double highMs) {
    effect.prepare(sampleRate, 2);
    Buffer in = Silence(seconds, sampleRate);
    const std::size_t spacing = FrameAt(spacingMs * 1e-3, sampleRate);
    // Spacing must be at least one frame for the loop to advance, and wide enough that a click's
    // search window does not reach the delayed copy of the next click.
    for (std::size_t f = 0; f < Frames(in, 2); f += spacing) in[2 * f] = in[2 * f + 1] = 1.0f;
    Buffer out = in;
    Render(effect, out, 2);

    DelayTrack track;
    const std::size_t low = FrameAt(lowMs * 1e-3, sampleRate);
    const std::size_t high = FrameAt(highMs * 1e-3, sampleRate);
    // Stops while the whole window and one frame more are still in the buffer, because the
    // centroid reads best + 1.
    for (std::size_t click = 0; click + high + 1 < Frames(in, 2); click += spacing) {
        track.timeS.push_back(static_cast<double>(click) / sampleRate);
        for (int ch = 0; ch < 2; ++ch) {
            auto wet = [&](std::size_t f) {
                if (f < click) return 0.0;
                // Takes the output as (1 - wetMix) * in + wetMix * wet and solves for wet. At a
                // mix of 0.5, an output of 0.5 on the click itself is all dry and gives 0. wetMix
                // must not be zero.
                return (out[2 * f + ch] - (1.0 - wetMix) * in[2 * f + ch]) / wetMix;
            };
            std::size_t best = click + low;
            for (std::size_t f = click + low; f <= click + high; ++f) {
                // Magnitudes are compared, so an inverted click is found too; among equals the
                // earliest stays.
                if (std::fabs(wet(f)) > std::fabs(wet(best))) best = f;
            }
            // A fractional delay splits the click between two neighbours; take their centroid.
            const double here = std::fabs(wet(best));
            const double before = best > click ? std::fabs(wet(best - 1)) : 0.0;
            const double after = std::fabs(wet(best + 1));
            // The larger neighbour decides the direction. With 0.6 at best and 0.4 after it the
            // position is best + 0.4; with the 0.4 before it, best - 0.4.
            const double pos = after >= before
                                   ? static_cast<double>(best) + after / (here + after)
                                   : static_cast<double>(best) - before / (here + before);
            const double ms = (pos - static_cast<double>(click)) / sampleRate * 1e3;
            (ch == 0 ? track.leftMs : track.rightMs).push_back(ms);
        }
    }
    return track;
}

} // namespace fxtest
