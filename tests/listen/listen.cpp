/*
 * Measures sound held in memory and loads 16-bit stereo recordings to measure. Samples are read
 * through Channel, a view that borrows the caller's buffer, and ranges are half-open frame
 * intervals that most measurements cut to the channel's length. Larger measurements build on
 * smaller ones: HalfCyclePeaks supplies the envelope for fade and modulation fits, BlockLevelsDb
 * produces the kind of level list that FitDecay takes, and the fits share FitLine or Solve. No
 * state is kept between calls, so the order of calls is free. Failure shows up as nullopt, an
 * empty list or a zero, depending on the return type.
 */
#include "listen.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>

namespace listening {

// Keeps a pointer to the samples and copies nothing, so the buffer must outlive the Channel and
// everything still reading through it.
Channel::Channel(std::span<const std::int16_t> samples, double rateHz)
    : i16_(samples.data()), frames_(samples.size()), rateHz_(rateHz) {}
Channel::Channel(std::span<const float> samples, double rateHz)
    : f32_(samples.data()), frames_(samples.size()), rateHz_(rateHz) {}
Channel::Channel(std::span<const double> samples, double rateHz)
    : f64_(samples.data()), frames_(samples.size()), rateHz_(rateHz) {}

// One body for the sample types behind the public Interleaved overloads. It builds a plain view
// starting at the wanted channel's first sample, then corrects the frame count and stride.
template <class Sample>
Channel Channel::interleaved(std::span<const Sample> samples, int channels, int channel,
                             double rateHz) {
    const auto n = static_cast<std::size_t>(channels);
    // The offset is capped because subspan past the end of a span is undefined; a buffer shorter
    // than the channel index gives an empty view.
    Channel c(samples.subspan(std::min<std::size_t>(channel, samples.size())), rateHz);
    // Replaces the count set by the constructor, which counted samples of all channels. Seven
    // samples in two channels give 3 frames, so channel 1 covers samples 1, 3 and 5 and the odd
    // last sample is left out.
    c.frames_ = samples.size() / n;
    c.stride_ = n;
    return c;
}

Channel Channel::Interleaved(std::span<const std::int16_t> samples, int channels, int channel,
                             double rateHz) {
    return interleaved(samples, channels, channel, rateHz);
}

Channel Channel::Interleaved(std::span<const float> samples, int channels, int channel,
                             double rateHz) {
    return interleaved(samples, channels, channel, rateHz);
}

namespace {

// Limits a frame index to the channel's length, which lets callers pass an oversized end to mean
// "up to the end".
std::size_t Clip(Channel x, std::size_t i) {
    return std::min(i, x.size());
}

// Solves a small dense system in place (Gaussian elimination, partial pivoting); false
// when it is singular.
bool Solve(std::vector<double>& a, std::vector<double>& b, std::size_t n) {
    // Each column is cleared both above and below its pivot, so no back substitution is needed,
    // only the division at the end. For 2x + y = 5 and x + 3y = 10, the rows reduce to 2x = 2 and
    // 2.5y = 7.5, giving 1 and 3 in b. The matrix a is destroyed on the way.
    for (std::size_t col = 0; col < n; ++col) {
        std::size_t pivot = col;
        for (std::size_t r = col + 1; r < n; ++r)
            if (std::fabs(a[r * n + col]) > std::fabs(a[pivot * n + col])) pivot = r;
        // This is an absolute limit, not one relative to the size of the entries, so the scale of
        // the system affects what counts as singular.
        if (std::fabs(a[pivot * n + col]) < 1e-12) return false;
        if (pivot != col) {
            for (std::size_t c = 0; c < n; ++c) std::swap(a[col * n + c], a[pivot * n + c]);
            std::swap(b[col], b[pivot]);
        }
        for (std::size_t r = 0; r < n; ++r) {
            if (r == col) continue;
            const double f = a[r * n + col] / a[col * n + col];
            // Starting at col is enough: the pivot row already holds zeros in the columns to its
            // left.
            for (std::size_t c = col; c < n; ++c) a[r * n + c] -= f * a[col * n + c];
            b[r] -= f * b[col];
        }
    }
    for (std::size_t r = 0; r < n; ++r) b[r] /= a[r * n + r];
    return true;
}

struct Line {
    double intercept = 0;
    double slope = 0;
};

// Ordinary least squares of y on x. There is no line for fewer than two points or when the xs are
// all the same, where the denominator d becomes zero. Both vectors must have the same length, as
// ys is indexed by the size of xs.
std::optional<Line> FitLine(const std::vector<double>& xs, const std::vector<double>& ys) {
    const auto n = static_cast<double>(xs.size());
    if (xs.size() < 2) return std::nullopt;
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (std::size_t i = 0; i < xs.size(); ++i) {
        sx += xs[i];
        sy += ys[i];
        sxx += xs[i] * xs[i];
        sxy += xs[i] * ys[i];
    }
    const double d = n * sxx - sx * sx;
    if (std::fabs(d) < 1e-12) return std::nullopt;
    Line line;
    line.slope = (n * sxy - sx * sy) / d;
    line.intercept = (sy - line.slope * sx) / n;
    return line;
}

// Sets opened separately from the returned bytes, so that an empty file can be told from one that
// could not be opened.
std::vector<unsigned char> ReadBytes(const std::string& path, bool* opened) {
    std::ifstream in(path, std::ios::binary);
    *opened = static_cast<bool>(in);
    if (!in) return {};
    return {std::istreambuf_iterator<char>(in), {}};
}

// Decodes little-endian pairs, left sample first. Bytes after the last whole frame are dropped.
Capture FromFrames(const unsigned char* bytes, std::size_t size) {
    Capture capture;
    const std::size_t frames = size / kCaptureBytesPerFrame;
    capture.left.resize(frames);
    capture.right.resize(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        const unsigned char* f = bytes + i * kCaptureBytesPerFrame;
        // The two bytes form a value from 0 to 65535 and the cast restores the sign: FF FF is
        // 65535 and becomes -1.
        capture.left[i] = static_cast<std::int16_t>(f[0] | (f[1] << 8));
        capture.right[i] = static_cast<std::int16_t>(f[2] | (f[3] << 8));
    }
    return capture;
}

} // namespace

// Takes the file as bare sample data with no header. An empty file gives an empty Capture; nullopt
// means that the file could not be opened.
std::optional<Capture> LoadCapture(const std::string& path) {
    bool opened = false;
    const std::vector<unsigned char> bytes = ReadBytes(path, &opened);
    if (!opened) return std::nullopt;
    return FromFrames(bytes.data(), bytes.size());
}

// Accepts just the plain 44-byte header layout, with the data chunk at byte 36. A file with
// another chunk ahead of its data is refused even if other readers would play it. The reason for a
// refusal goes to why, which must point to a string and is left alone on success.
std::optional<Capture> LoadWav(const std::string& path, std::string* why) {
    bool opened = false;
    const std::vector<unsigned char> b = ReadBytes(path, &opened);
    if (!opened) {
        *why = "cannot read " + path;
        return std::nullopt;
    }
    // Neither reader checks bounds, so they may be used only once the size test below has
    // established that 44 bytes exist.
    auto u16 = [&](std::size_t at) { return unsigned(b[at] | (b[at + 1] << 8)); };
    // The halves are unsigned, so shifting the upper one by 16 bits cannot overflow a signed int.
    auto u32 = [&](std::size_t at) { return u16(at) | (u16(at + 2) << 16); };
    if (b.size() < 44 || std::memcmp(b.data(), "RIFF", 4) != 0 ||
        std::memcmp(b.data() + 8, "WAVE", 4) != 0 || std::memcmp(b.data() + 12, "fmt ", 4) != 0 ||
        std::memcmp(b.data() + 36, "data", 4) != 0) {
        *why = "not a WAV file";
        return std::nullopt;
    }
    if (u16(20) != 1 || u16(22) != 2 || u32(24) != kCaptureRateHz || u16(34) != 16 ||
        u32(28) != kCaptureRateHz * kCaptureBytesPerFrame || u16(32) != kCaptureBytesPerFrame) {
        *why = "not 16-bit stereo PCM at 44100 Hz";
        return std::nullopt;
    }
    // Both size fields must agree with the real length, which catches truncated files and ones
    // with chunks after the data. One second of sound is 176400 data bytes in a file of 176444,
    // with 176400 at byte 40 and 176436 at byte 4.
    if (u32(40) != b.size() - 44 || u32(4) != b.size() - 8) {
        *why = "the sizes in the header do not match the file";
        return std::nullopt;
    }
    return FromFrames(b.data() + 44, b.size() - 44);
}

std::optional<std::size_t> FirstNonZero(Channel x, std::size_t from, std::size_t to) {
    for (std::size_t i = Clip(x, from); i < Clip(x, to); ++i)
        if (x[i] != 0) return i;
    return std::nullopt;
}

std::optional<std::size_t> LastNonZero(Channel x, std::size_t from, std::size_t to) {
    // The index runs one past the sample it tests, so the unsigned counter can stop at zero
    // without wrapping.
    for (std::size_t i = Clip(x, to); i > Clip(x, from); --i)
        if (x[i - 1] != 0) return i - 1;
    return std::nullopt;
}

std::size_t LongestZeroRun(Channel x, std::size_t from, std::size_t to) {
    std::size_t longest = 0, run = 0;
    for (std::size_t i = Clip(x, from); i < Clip(x, to); ++i) {
        run = x[i] == 0 ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

// Compares exactly, with no tolerance, and only as far as the shorter channel reaches; extra
// frames in the longer one do not count as differences.
std::size_t CountDifferences(Channel a, Channel b, std::size_t from, std::size_t to) {
    std::size_t count = 0;
    const std::size_t end = std::min(Clip(a, to), Clip(b, to));
    for (std::size_t i = from; i < end; ++i) count += a[i] != b[i];
    return count;
}

double Peak(Channel x, std::size_t from, std::size_t to) {
    double peak = 0;
    for (std::size_t i = Clip(x, from); i < Clip(x, to); ++i)
        peak = std::max(peak, std::fabs(x[i]));
    return peak;
}

// Root mean square over the clipped range, in the channel's own sample units. An empty range gives
// 0 instead of dividing by zero.
double Rms(Channel x, std::size_t from, std::size_t to) {
    double sum = 0;
    const std::size_t begin = Clip(x, from), end = Clip(x, to);
    for (std::size_t i = begin; i < end; ++i) sum += x[i] * x[i];
    return end > begin ? std::sqrt(sum / static_cast<double>(end - begin)) : 0.0;
}

// The clamp turns a gain of zero or below into -600 dB, where the logarithm would give minus
// infinity or NaN.
double ToDb(double gain) {
    return 20.0 * std::log10(std::max(gain, 1e-30));
}

// Splits the range at runs of at least minGapFrames zeros; shorter runs stay within their segment.
// With a minimum gap of 3, the samples 5 0 0 7 0 0 0 3 give the segments [0, 4) and [7, 8).
std::vector<Segment> SoundSegments(Channel x, std::size_t from, std::size_t to,
                                   std::size_t minGapFrames) {
    std::vector<Segment> segments;
    std::size_t zeros = 0;
    bool inside = false;
    for (std::size_t i = Clip(x, from); i < Clip(x, to); ++i) {
        if (x[i] != 0) {
            if (!inside) segments.push_back({i, i + 1});
            inside = true;
            zeros = 0;
            // The end moves only on a nonzero sample, so the zeros that close a segment are not
            // part of it.
            segments.back().end = i + 1;
        } else if (inside && ++zeros >= minGapFrames) {
            inside = false;
        }
    }
    return segments;
}

// Spans from the first to the last sample whose magnitude reaches the threshold, including any
// quieter stretch between them. A sample exactly at the threshold counts.
std::optional<Segment> SpanAbove(Channel x, double threshold) {
    std::optional<Segment> span;
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (std::fabs(x[i]) < threshold) continue;
        if (!span) span = Segment{i, i + 1};
        span->end = i + 1;
    }
    return span;
}

// Counts two kinds of discontinuity: steps between neighbouring samples larger than maxStep, and
// runs of zeros at least minGapFrames long. maxStep is in the channel's own sample units.
Breaks CountBreaks(Channel x, std::size_t from, std::size_t to, double maxStep,
                   std::size_t minGapFrames) {
    Breaks b;
    to = Clip(x, to);
    std::size_t zeros = 0;
    for (std::size_t i = from + 1; i < to; ++i) {
        if (std::fabs(x[i] - x[i - 1]) > maxStep) ++b.jumps;
        if (x[i] == 0) {
            ++zeros;
        } else {
            // A gap is counted once, when sound returns, however long it was. A run that reaches
            // the end of the range has no such sample and is counted after the loop.
            if (zeros >= minGapFrames) ++b.gaps;
            zeros = 0;
        }
    }
    if (zeros >= minGapFrames) ++b.gaps;
    return b;
}

std::vector<double> BlockLevelsDb(Channel x, std::size_t from, std::size_t to,
                                  std::size_t blockFrames) {
    std::vector<double> levels;
    // Only whole blocks are measured; a shorter remainder at the end is left out.
    for (std::size_t b = Clip(x, from); b + blockFrames <= Clip(x, to); b += blockFrames) {
        double sum = 0;
        for (std::size_t i = b; i < b + blockFrames; ++i) sum += x[i] * x[i];
        const double rms = std::sqrt(sum / static_cast<double>(blockFrames));
        // Levels are relative to the sample type's full scale. A block of pure zeros gets -200 dB
        // because minus infinity would spoil any later arithmetic on the levels.
        levels.push_back(rms > 0 ? 20 * std::log10(rms / x.fullScale()) : -200.0);
    }
    return levels;
}

// Counts steps from below zero to zero or above. Testing zero on one side only means that -1, 0, 1
// counts once.
std::size_t RisingCrossings(Channel x, std::size_t from, std::size_t to) {
    std::size_t crossings = 0;
    for (std::size_t i = Clip(x, from) + 1; i < Clip(x, to); ++i)
        crossings += x[i - 1] < 0 && x[i] >= 0;
    return crossings;
}

// Averages over the whole periods between the first and last rising crossing. Eleven crossings
// spanning 441 frames at 44100 Hz are ten periods, so 1000 Hz. Fewer than two crossings give 0.
// Noise or strong harmonics that add crossings raise the result.
double FrequencyHz(Channel x, std::size_t from, std::size_t to) {
    double first = -1, last = -1;
    std::size_t crossings = 0;
    for (std::size_t i = Clip(x, from) + 1; i < Clip(x, to); ++i) {
        if (x[i - 1] < 0 && x[i] >= 0) {
            // Linear interpolation places the crossing between frames: samples -1 and 3 put it a
            // quarter of a frame after the first. The divisor cannot be zero, since the earlier
            // sample is negative and the later one is not.
            const double at = static_cast<double>(i - 1) + -x[i - 1] / (x[i] - x[i - 1]);
            if (crossings == 0) first = at;
            last = at;
            ++crossings;
        }
    }
    if (crossings < 2) return 0;
    return static_cast<double>(crossings - 1) * x.rateHz() / (last - first);
}

// Correlates the range with a cosine and a sine and combines them, so the tone's phase does not
// matter. The result is exact for a lone tone when the range holds whole periods; otherwise the
// part period and other tones leak in.
double ToneAmplitude(Channel x, double hz, std::size_t from, std::size_t to) {
    const std::size_t begin = Clip(x, from), end = Clip(x, to);
    if (end <= begin) return 0;
    double re = 0.0, im = 0.0;
    for (std::size_t f = begin; f < end; ++f) {
        const double w = 2.0 * std::numbers::pi * hz * static_cast<double>(f) / x.rateHz();
        re += x[f] * std::cos(w);
        im += x[f] * std::sin(w);
    }
    return 2.0 * std::hypot(re, im) / static_cast<double>(end - begin);
}

// Fits all the tones together by least squares, so that close frequencies do not leak into each
// other as they can when measured singly. The ramp columns let each tone's level change linearly
// across the window.
std::vector<double> ToneAmplitudes(Channel x, std::size_t from, std::size_t frames,
                                   const std::vector<double>& frequenciesHz, bool ramps) {
    // Columns per frequency: cos, sin, and with ramps u cos, u sin (u from -0.5 to 0.5).
    const std::size_t perTone = ramps ? 4 : 2;
    const std::size_t n = perTone * frequenciesHz.size();
    std::vector<double> ata(n * n, 0), atb(n, 0), row(n);
    const std::size_t end = Clip(x, from + frames);
    const double middle = (static_cast<double>(frames) - 1) / 2;
    for (std::size_t i = Clip(x, from); i < end; ++i) {
        const double t = static_cast<double>(i - from);
        // The ramp is zero in the middle of the window, so the plain cosine and sine coefficients
        // give the amplitude there.
        const double u = (t - middle) / static_cast<double>(frames);
        for (std::size_t k = 0; k < frequenciesHz.size(); ++k) {
            const double w = 2 * std::numbers::pi * frequenciesHz[k] / x.rateHz();
            row[perTone * k] = std::cos(w * t);
            row[perTone * k + 1] = std::sin(w * t);
            if (ramps) {
                row[perTone * k + 2] = u * row[perTone * k];
                row[perTone * k + 3] = u * row[perTone * k + 1];
            }
        }
        // Accumulates the normal equations, the column products in ata and the products with the
        // signal in atb, so the rows need not be stored.
        for (std::size_t r = 0; r < n; ++r) {
            atb[r] += row[r] * x[i];
            for (std::size_t c = 0; c < n; ++c) ata[r * n + c] += row[r] * row[c];
        }
    }
    std::vector<double> amplitudes(frequenciesHz.size(), 0);
    // A singular system leaves every amplitude at zero. This happens for a frequency of 0 Hz,
    // whose sine column is all zeros.
    if (!Solve(ata, atb, n)) return amplitudes;
    for (std::size_t k = 0; k < frequenciesHz.size(); ++k)
        amplitudes[k] = std::hypot(atb[perTone * k], atb[perTone * k + 1]);
    return amplitudes;
}

// Subtracts the power of the mean and of each harmonic below half the sample rate from the total,
// and gives what remains relative to the fundamental. A 3000 Hz tone at 44100 Hz has harmonics 1
// to 7 removed. The range should hold whole periods of hz, or leakage is counted as off-harmonic
// power.
double OffHarmonicDb(Channel x, double hz, std::size_t from, std::size_t to) {
    const std::size_t begin = Clip(x, from), end = Clip(x, to);
    const double n = static_cast<double>(end - begin);
    double total = 0.0, mean = 0.0;
    for (std::size_t f = begin; f < end; ++f) {
        total += x[f] * x[f];
        mean += x[f];
    }
    total /= n;
    mean /= n;
    double harmonics = mean * mean, fundamental = 0.0;
    for (int h = 1; h * hz < x.rateHz() / 2.0; ++h) {
        const double a = ToneAmplitude(x, h * hz, begin, end);
        // A sine of amplitude a has the mean power a * a / 2, the same measure as total.
        harmonics += a * a / 2.0;
        if (h == 1) fundamental = a * a / 2.0;
    }
    return 10.0 * std::log10(std::max(total - harmonics, 1e-30) / fundamental);
}

// Scans a 0.25 Hz grid for local maxima and returns up to count of them, strongest first rather
// than in order of frequency. The fine grid does not separate close tones by itself; that depends
// on the window length.
std::vector<double> SpectralPeaksHz(Channel x, std::size_t from, std::size_t frames, double minHz,
                                    double maxHz, std::size_t count) {
    const std::size_t end = Clip(x, from + frames);
    const std::size_t begin = Clip(x, from);
    if (end <= begin + 2) return {};
    const std::size_t n = end - begin;
    std::vector<double> windowed(n);
    // The Hann window fades both ends to zero, which keeps the side lobes of a strong tone from
    // hiding weaker ones. Its divisor n - 1 is nonzero because at least three frames were required
    // above.
    for (std::size_t i = 0; i < n; ++i)
        windowed[i] = x[begin + i] * (0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / (n - 1)));
    constexpr double kStepHz = 0.25;
    std::vector<double> hz, power;
    for (double f = minHz; f <= maxHz; f += kStepHz) {
        // Goertzel recursion at an arbitrary frequency.
        const double w = 2 * std::numbers::pi * f / x.rateHz();
        const double c = 2 * std::cos(w);
        double s1 = 0, s2 = 0;
        for (double v : windowed) {
            const double s0 = v + c * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        hz.push_back(f);
        // Squared magnitude from the last two recursion states, without working out the phase.
        power.push_back(s1 * s1 + s2 * s2 - c * s1 * s2);
    }
    std::vector<std::pair<double, double>> maxima;
    // A maximum needs a neighbour on both sides, so the first and last grid frequencies cannot be
    // reported. The uneven comparison lists a flat top of two equal values once.
    for (std::size_t i = 1; i + 1 < power.size(); ++i)
        if (power[i] > power[i - 1] && power[i] >= power[i + 1])
            maxima.emplace_back(power[i], hz[i]);
    std::sort(maxima.begin(), maxima.end(), [](auto& a, auto& b) { return a.first > b.first; });
    std::vector<double> result;
    for (std::size_t i = 0; i < maxima.size() && i < count; ++i) result.push_back(maxima[i].second);
    return result;
}

// Gives one envelope point per half cycle: the largest magnitude and the frame where it occurs.
// The half cycle still open at the end of the range is dropped, as its peak may not have been
// reached.
std::vector<EnvelopePoint> HalfCyclePeaks(Channel x, std::size_t from, std::size_t to) {
    std::vector<EnvelopePoint> peaks;
    const std::size_t end = Clip(x, to);
    std::size_t i = Clip(x, from);
    // Start at the first sign change so that every half cycle is whole.
    auto sign = [&](std::size_t k) { return x[k] > 0 ? 1 : (x[k] < 0 ? -1 : 0); };
    while (i < end && sign(i) == 0) ++i;
    if (i >= end) return peaks;
    int current = sign(i);
    while (i < end && sign(i) != -current) ++i;
    if (i >= end) return peaks;
    current = sign(i);
    EnvelopePoint best{static_cast<double>(i), 0};
    for (; i < end; ++i) {
        const int s = sign(i);
        // Only the opposite sign ends a half cycle; zeros belong to the one in progress.
        if (s == -current) {
            peaks.push_back(best);
            current = s;
            best = {static_cast<double>(i), 0};
        }
        if (std::fabs(x[i]) > best.level) best = {static_cast<double>(i), std::fabs(x[i])};
    }
    return peaks;
}

double MedianLevel(const std::vector<EnvelopePoint>& envelope) {
    if (envelope.empty()) return 0;
    std::vector<double> levels;
    for (const EnvelopePoint& p : envelope) levels.push_back(p.level);
    // Partial sorting is enough to place the middle element. For an even count this is the upper
    // of the two middle values: 1, 2, 3, 4 gives 3.
    std::nth_element(levels.begin(), levels.begin() + levels.size() / 2, levels.end());
    return levels[levels.size() / 2];
}

// Fits a line through the points between 10 and 90 % of fullLevel and extends it to find where the
// fade starts and ends. Points near either end are left out because they may belong to the steady
// sound or the silence around the fade. A level that does not fall gives nullopt.
std::optional<LinearFade> FitLinearFade(const std::vector<EnvelopePoint>& envelope,
                                        double fullLevel) {
    std::vector<double> xs, ys;
    for (const EnvelopePoint& p : envelope) {
        if (p.level > 0.1 * fullLevel && p.level < 0.9 * fullLevel) {
            xs.push_back(p.frame);
            ys.push_back(p.level);
        }
    }
    const auto line = FitLine(xs, ys);
    if (!line || line->slope >= 0) return std::nullopt;
    LinearFade fade;
    fade.points = xs.size();
    // With a full level of 1000, an intercept of 1200 and a slope of -2 per frame, the fade starts
    // at frame 100 and reaches silence at frame 600.
    fade.fullFrame = (fullLevel - line->intercept) / line->slope;
    fade.silentFrame = -line->intercept / line->slope;
    for (std::size_t i = 0; i < xs.size(); ++i)
        fade.worstResidual = std::max(fade.worstResidual,
                                      std::fabs(ys[i] - (line->intercept + line->slope * xs[i])));
    return fade;
}

// Takes the rate from the envelope's rises through the middle of its swing, then checks how
// closely the envelope follows a triangle starting from zero. It needs at least eight half cycles
// and two rises.
std::optional<Modulation> MeasureModulation(Channel x, std::size_t from, std::size_t to) {
    const std::vector<EnvelopePoint> envelope = HalfCyclePeaks(x, from, to);
    if (envelope.size() < 8) return std::nullopt;
    Modulation m;
    m.lowest = envelope.front().level;
    m.highest = envelope.front().level;
    for (const EnvelopePoint& p : envelope) {
        m.lowest = std::min(m.lowest, p.level);
        m.highest = std::max(m.highest, p.level);
    }
    const double mid = (m.lowest + m.highest) / 2;
    std::vector<double> rises;
    for (std::size_t i = 1; i < envelope.size(); ++i) {
        const EnvelopePoint& a = envelope[i - 1];
        const EnvelopePoint& b = envelope[i];
        if (a.level < mid && b.level >= mid)
            rises.push_back(a.frame + (mid - a.level) / (b.level - a.level) * (b.frame - a.frame));
    }
    if (rises.size() < 2 || m.highest <= 0) return std::nullopt;
    const double periodFrames =
        (rises.back() - rises.front()) / static_cast<double>(rises.size() - 1);
    m.rateHz = x.rateHz() / periodFrames;

    // Best triangle of that period: the phase is searched frame by frame, the height is
    // the least-squares one for each phase.
    double bestError = 1e300;
    std::vector<double> shape(envelope.size());
    for (double phase = 0; phase < periodFrames; phase += 1) {
        double st = 0, tt = 0;
        for (std::size_t i = 0; i < envelope.size(); ++i) {
            // fmod keeps the sign of its first operand, so points before the phase come out
            // negative and are moved up by one period.
            double u = std::fmod(envelope[i].frame - phase, periodFrames) / periodFrames;
            if (u < 0) u += 1;
            // The triangle is 0 at the start of the period, 1 in the middle and 0 again at the
            // end.
            shape[i] = 1 - std::fabs(2 * u - 1);
            st += shape[i] * envelope[i].level;
            tt += shape[i] * shape[i];
        }
        const double height = tt > 0 ? st / tt : 0;
        double err = 0;
        for (std::size_t i = 0; i < envelope.size(); ++i) {
            const double d = envelope[i].level - height * shape[i];
            err += d * d;
        }
        bestError = std::min(bestError, err);
    }
    // The RMS misfit as a fraction of the highest level, so it does not depend on loudness.
    m.triangleError = std::sqrt(bestError / static_cast<double>(envelope.size())) / m.highest;
    return m;
}

// Finds rising crossings by interpolation and averages the period over all of them. With one
// crossing firstUpS is set but the period keeps its default, so callers should check crossings
// first.
Cycle MeasureCycle(const std::vector<double>& timeS, const std::vector<double>& value) {
    Cycle c;
    if (value.empty()) return c;
    // The midpoint of the swing: a mean over a part cycle would lean toward one side.
    const auto [lo, hi] = std::minmax_element(value.begin(), value.end());
    const double mean = 0.5 * (*lo + *hi);
    std::vector<double> ups;
    for (std::size_t i = 1; i < value.size(); ++i) {
        const double a = value[i - 1] - mean, b = value[i] - mean;
        if (a < 0.0 && b >= 0.0)
            ups.push_back(timeS[i - 1] + (timeS[i] - timeS[i - 1]) * (-a / (b - a)));
    }
    c.crossings = static_cast<int>(ups.size());
    if (ups.size() >= 2)
        c.periodS = (ups.back() - ups.front()) / static_cast<double>(ups.size() - 1);
    if (!ups.empty()) c.firstUpS = ups.front();
    return c;
}

// Fits a line to the block levels from 5 to 35 dB below the loudest block and extends it to a fall
// of 60 dB. Skipping the first 5 dB keeps the peak itself from bending the line.
std::optional<Decay> FitDecay(const std::vector<double>& levelsDb, std::size_t blockFrames,
                              double rateHz) {
    if (levelsDb.empty()) return std::nullopt;
    Decay decay;
    decay.loudestBlock = static_cast<std::size_t>(
        std::max_element(levelsDb.begin(), levelsDb.end()) - levelsDb.begin());
    decay.loudestDb = levelsDb[decay.loudestBlock];
    std::vector<double> xs, ys;
    bool started = false;
    for (std::size_t b = decay.loudestBlock; b < levelsDb.size(); ++b) {
        const double below = decay.loudestDb - levelsDb[b];
        // Once begun, the fit also takes blocks that rise back within 5 dB of the peak; only a
        // block more than 35 dB down ends it.
        if (below >= 5) started = true;
        if (below > 35) break;
        if (started) {
            xs.push_back(static_cast<double>(b));
            ys.push_back(levelsDb[b]);
        }
    }
    const auto line = FitLine(xs, ys);
    if (!line || line->slope >= 0) return std::nullopt;
    const double blockSeconds = static_cast<double>(blockFrames) / rateHz;
    // The slope is in dB per block. At -0.6 dB per block of 10 ms, 60 dB takes 100 blocks, or 1
    // second.
    decay.rt60Seconds = -60.0 / line->slope * blockSeconds;
    for (std::size_t i = 0; i < xs.size(); ++i)
        decay.worstResidualDb = std::max(
            decay.worstResidualDb, std::fabs(ys[i] - (line->intercept + line->slope * xs[i])));
    return decay;
}

namespace {

// Eighth-order Butterworth high-pass or low-pass at edgeHz over y in place: four biquad
// sections, in double precision.
void Butterworth8(std::vector<double>& y, double edgeHz, double rateHz, bool highPass) {
    const double w0 = 2.0 * std::numbers::pi * edgeHz / rateHz;
    for (int k = 0; k < 4; ++k) {
        // Each section needs its own Q for the cascade to be maximally flat: about 0.51, 0.60,
        // 0.90 and 2.56. Giving them all the same Q would change the response round the edge.
        const double q = 1.0 / (2.0 * std::cos(std::numbers::pi * (2 * k + 1) / 16.0));
        const double alpha = std::sin(w0) / (2.0 * q), cw = std::cos(w0), a0 = 1.0 + alpha;
        const double b0 = (highPass ? (1.0 + cw) : (1.0 - cw)) / 2.0 / a0;
        const double b1 = (highPass ? -(1.0 + cw) : (1.0 - cw)) / a0;
        const double a1 = -2.0 * cw / a0, a2 = (1.0 - alpha) / a0;
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        for (double& s : y) {
            // b0 is used twice because the first and third feed-forward coefficients are equal in
            // both filter types.
            const double v = b0 * s + b1 * x1 + b0 * x2 - a1 * y1 - a2 * y2;
            x2 = x1;
            x1 = s;
            y2 = y1;
            y1 = v;
            s = v;
        }
    }
}

std::vector<double> Copy(Channel x) {
    std::vector<double> y(x.size());
    for (std::size_t f = 0; f < y.size(); ++f) y[f] = x[f];
    return y;
}

// One octave round hz: high-pass and low-pass at the band edges (hz / sqrt 2, hz * sqrt 2).
// Their 48 dB an octave keep a neighbour band that rings ten times longer from filling the
// decay curve.
std::vector<double> OctaveBand(Channel x, double hz) {
    std::vector<double> y = Copy(x);
    Butterworth8(y, hz / std::numbers::sqrt2, x.rateHz(), true);
    const double upper = hz * std::numbers::sqrt2;
    // An upper edge too near half the sample rate is skipped, leaving the high-pass alone. At
    // 44100 Hz the limit is 19845 Hz, so an 8 kHz band gets both filters and a 16 kHz band, with
    // its edge near 22627 Hz, only the first.
    if (upper < 0.45 * x.rateHz()) Butterworth8(y, upper, x.rateHz(), false);
    return y;
}

} // namespace

std::vector<double> HighPass(Channel x, double edgeHz) {
    std::vector<double> y = Copy(x);
    Butterworth8(y, edgeHz, x.rateHz(), true);
    return y;
}

// Reverberation time of one octave band from the two channels' summed energy. Both are timed by
// the left channel's rate, so the rates must match. A curve with fewer than two points in the
// fitted range gives 0.
double OctaveBandRt60S(Channel left, Channel right, double bandHz) {
    const std::vector<double> l = OctaveBand(left, bandHz);
    const std::vector<double> r = OctaveBand(right, bandHz);
    const std::size_t frames = std::min(l.size(), r.size());
    if (frames == 0) return 0.0;
    std::vector<double> energy(frames);
    double tail = 0.0;
    // Summing backwards gives the energy still to come at each frame. That curve never rises, so
    // it is far smoother than the squared signal and crosses each level once.
    for (std::size_t i = frames; i-- > 0;) {
        tail += l[i] * l[i] + r[i] * r[i];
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
        const double t = static_cast<double>(i) / left.rateHz();
        sx += t;
        sy += db;
        sxx += t * t;
        sxy += t * db;
        ++n;
    }
    if (n < 2) return 0.0;
    const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx); // dB per second
    // Extends the fitted 20 dB to 60: a slope of -40 dB per second gives 1.5 seconds.
    return -60.0 / slope;
}

} // namespace listening
