#include "audio_probe.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

namespace fxtest {

void Render(fx::Effect& effect, Buffer& buffer, int channels, int blockFrames) {
    const std::size_t frames = Frames(buffer, channels);
    for (std::size_t f = 0; f < frames; f += static_cast<std::size_t>(blockFrames)) {
        const int n = static_cast<int>(std::min<std::size_t>(blockFrames, frames - f));
        effect.process(buffer.data() + f * channels, n);
    }
}

std::size_t Frames(const Buffer& b, int channels) {
    return b.size() / channels;
}
std::size_t FrameAt(double seconds, double sampleRate) {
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
    for (int ch = 0; ch < channels; ++ch) b[ch] = 1.0f;
    return b;
}

double ToDb(double gain) {
    return 20.0 * std::log10(std::max(gain, 1e-30));
}

double Peak(const Buffer& b, int channels, int channel, std::size_t begin, std::size_t end) {
    double peak = 0.0;
    for (std::size_t f = begin; f < end; ++f) {
        for (int ch = 0; ch < channels; ++ch) {
            if (channel < 0 || ch == channel)
                peak = std::max(peak, std::fabs(double{b[f * channels + ch]}));
        }
    }
    return peak;
}

double Rms(const Buffer& b, int channels, int channel, std::size_t begin, std::size_t end) {
    double sum = 0.0;
    std::size_t n = 0;
    for (std::size_t f = begin; f < end; ++f) {
        for (int ch = 0; ch < channels; ++ch) {
            if (channel < 0 || ch == channel) {
                sum += double{b[f * channels + ch]} * b[f * channels + ch];
                ++n;
            }
        }
    }
    return n ? std::sqrt(sum / static_cast<double>(n)) : 0.0;
}

double ToneAmplitude(const Buffer& b, int channels, int channel, double hz, double sampleRate,
                     std::size_t begin, std::size_t end) {
    double re = 0.0, im = 0.0;
    for (std::size_t f = begin; f < end; ++f) {
        const double w = 2.0 * std::numbers::pi * hz * static_cast<double>(f) / sampleRate;
        re += b[f * channels + channel] * std::cos(w);
        im += b[f * channels + channel] * std::sin(w);
    }
    return 2.0 * std::hypot(re, im) / static_cast<double>(end - begin);
}

double OffHarmonicDb(const Buffer& b, int channels, int channel, double hz, double sampleRate,
                     std::size_t begin, std::size_t end) {
    const double n = static_cast<double>(end - begin);
    double total = 0.0, mean = 0.0;
    for (std::size_t f = begin; f < end; ++f) {
        const double v = b[f * channels + channel];
        total += v * v;
        mean += v;
    }
    total /= n;
    mean /= n;
    double harmonics = mean * mean, fundamental = 0.0;
    for (int h = 1; h * hz < sampleRate / 2.0; ++h) {
        const double a = ToneAmplitude(b, channels, channel, h * hz, sampleRate, begin, end);
        harmonics += a * a / 2.0;
        if (h == 1) fundamental = a * a / 2.0;
    }
    return 10.0 * std::log10(std::max(total - harmonics, 1e-30) / fundamental);
}

double SineGainDb(fx::Effect& effect, double hz, double amplitude, double sampleRate) {
    effect.prepare(sampleRate, 2);
    Buffer b = Sine(hz, amplitude, 0.5, sampleRate);
    Render(effect, b, 2);
    // The last 0.2 s, a whole number of cycles or near enough for the projection.
    const std::size_t end = Frames(b, 2);
    const std::size_t begin = end - FrameAt(0.2, sampleRate);
    return ToDb(ToneAmplitude(b, 2, 0, hz, sampleRate, begin, end) / amplitude);
}

namespace {

// One octave round hz of one channel, in double precision for measurement only: eighth-order
// Butterworth high-pass and low-pass at the band edges (hz / sqrt 2, hz * sqrt 2). Their 48 dB
// an octave keep a neighbour band that rings ten times longer from filling the decay curve.
std::vector<double> OctaveBand(const Buffer& b, int channels, int channel, double hz,
                               double sampleRate) {
    std::vector<double> y(Frames(b, channels));
    for (std::size_t f = 0; f < y.size(); ++f) y[f] = b[f * channels + channel];
    auto section = [&](double edgeHz, double q, bool highPass) {
        const double w0 = 2.0 * std::numbers::pi * edgeHz / sampleRate;
        const double alpha = std::sin(w0) / (2.0 * q), cw = std::cos(w0), a0 = 1.0 + alpha;
        const double b0 = (highPass ? (1.0 + cw) : (1.0 - cw)) / 2.0 / a0;
        const double b1 = (highPass ? -(1.0 + cw) : (1.0 - cw)) / a0;
        const double a1 = -2.0 * cw / a0, a2 = (1.0 - alpha) / a0;
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        for (double& s : y) {
            const double v = b0 * s + b1 * x1 + b0 * x2 - a1 * y1 - a2 * y2;
            x2 = x1;
            x1 = s;
            y2 = y1;
            y1 = v;
            s = v;
        }
    };
    const double upper = hz * std::numbers::sqrt2;
    for (int k = 0; k < 4; ++k) {
        const double q = 1.0 / (2.0 * std::cos(std::numbers::pi * (2 * k + 1) / 16.0));
        section(hz / std::numbers::sqrt2, q, true);
        if (upper < 0.45 * sampleRate) section(upper, q, false);
    }
    return y;
}

} // namespace

double Rt60(const Buffer& response, double sampleRate, double bandHz) {
    const std::vector<double> left = OctaveBand(response, 2, 0, bandHz, sampleRate);
    const std::vector<double> right = OctaveBand(response, 2, 1, bandHz, sampleRate);
    std::vector<double> energy(left.size());
    double tail = 0.0;
    for (std::size_t i = energy.size(); i-- > 0;) {
        tail += left[i] * left[i] + right[i] * right[i];
        energy[i] = tail;
    }
    // Least-squares line through the decay curve between -5 and -25 dB.
    const double total = energy.front();
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    int n = 0;
    for (std::size_t i = 0; i < energy.size(); ++i) {
        const double db = 10.0 * std::log10(std::max(energy[i] / total, 1e-30));
        if (db > -5.0) continue;
        if (db < -25.0) break;
        const double t = static_cast<double>(i) / sampleRate;
        sx += t;
        sy += db;
        sxx += t * t;
        sxy += t * db;
        ++n;
    }
    if (n < 2) return 0.0;
    const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx); // dB per second
    return -60.0 / slope;
}

DelayTrack TrackDelay(fx::Effect& effect, double wetMix, double sampleRate, double seconds,
                      double spacingMs, double lowMs, double highMs) {
    effect.prepare(sampleRate, 2);
    Buffer in = Silence(seconds, sampleRate);
    const std::size_t spacing = FrameAt(spacingMs * 1e-3, sampleRate);
    for (std::size_t f = 0; f < Frames(in, 2); f += spacing) in[2 * f] = in[2 * f + 1] = 1.0f;
    Buffer out = in;
    Render(effect, out, 2);

    DelayTrack track;
    const std::size_t low = FrameAt(lowMs * 1e-3, sampleRate);
    const std::size_t high = FrameAt(highMs * 1e-3, sampleRate);
    for (std::size_t click = 0; click + high + 1 < Frames(in, 2); click += spacing) {
        track.timeS.push_back(static_cast<double>(click) / sampleRate);
        for (int ch = 0; ch < 2; ++ch) {
            auto wet = [&](std::size_t f) {
                if (f < click) return 0.0;
                return (out[2 * f + ch] - (1.0 - wetMix) * in[2 * f + ch]) / wetMix;
            };
            std::size_t best = click + low;
            for (std::size_t f = click + low; f <= click + high; ++f) {
                if (std::fabs(wet(f)) > std::fabs(wet(best))) best = f;
            }
            // A fractional delay splits the click between two neighbours; take their centroid.
            const double here = std::fabs(wet(best));
            const double before = best > click ? std::fabs(wet(best - 1)) : 0.0;
            const double after = std::fabs(wet(best + 1));
            const double pos = after >= before
                                   ? static_cast<double>(best) + after / (here + after)
                                   : static_cast<double>(best) - before / (here + before);
            const double ms = (pos - static_cast<double>(click)) / sampleRate * 1e3;
            (ch == 0 ? track.leftMs : track.rightMs).push_back(ms);
        }
    }
    return track;
}

Cycle MeasureCycle(const std::vector<double>& timeS, const std::vector<double>& value) {
    // The midpoint of the swing: a mean over a part cycle would lean toward one side.
    const auto [lo, hi] = std::minmax_element(value.begin(), value.end());
    const double mean = 0.5 * (*lo + *hi);
    std::vector<double> ups;
    for (std::size_t i = 1; i < value.size(); ++i) {
        const double a = value[i - 1] - mean, b = value[i] - mean;
        if (a < 0.0 && b >= 0.0)
            ups.push_back(timeS[i - 1] + (timeS[i] - timeS[i - 1]) * (-a / (b - a)));
    }
    Cycle c;
    c.crossings = static_cast<int>(ups.size());
    if (ups.size() >= 2)
        c.periodS = (ups.back() - ups.front()) / static_cast<double>(ups.size() - 1);
    if (!ups.empty()) c.firstUpS = ups.front();
    return c;
}

} // namespace fxtest
