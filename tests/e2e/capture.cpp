/*
 * Reads a raw stereo recording into two channels and measures what was heard: silences, levels,
 * pitch, fades, tones, reverb decay and modulation. The measurements share no state, and positions
 * are frame indices in half-open ranges from `from` up to `to`. Simple scans give gaps and peaks
 * directly, while the envelope from HalfCyclePeaks feeds the median level, the linear fade and the
 * modulation. BlockLevelsDb gives the levels that FitDecay turns into a reverberation time; pass
 * both the same block length. Straight-line fits go through FitLine, tone fits through Solve.
 */
#include "capture.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <numbers>

namespace e2e {

namespace {

// Limits an index to the channel's length, so a caller may pass an end beyond the recording, and a
// start beyond it gives an empty range.
std::size_t Clip(Channel x, std::size_t i) {
    return std::min(i, x.size());
}

// Solves a small dense system in place (Gaussian elimination, partial pivoting); false
// when it is singular.
bool Solve(std::vector<double>& a, std::vector<double>& b, std::size_t n) {
    // Each column is cleared above the pivot as well as below it, which leaves a diagonal matrix
    // and needs no back substitution. Both a and b are overwritten, and b ends up holding the
    // solution.
    for (std::size_t col = 0; col < n; ++col) {
        std::size_t pivot = col;
        for (std::size_t r = col + 1; r < n; ++r)
            if (std::fabs(a[r * n + col]) > std::fabs(a[pivot * n + col])) pivot = r;
        // The limit is absolute, not relative to the size of the entries, so scaling the equations
        // changes what counts as singular.
        if (std::fabs(a[pivot * n + col]) < 1e-12) return false;
        if (pivot != col) {
            for (std::size_t c = 0; c < n; ++c) std::swap(a[col * n + c], a[pivot * n + c]);
            std::swap(b[col], b[pivot]);
        }
        for (std::size_t r = 0; r < n; ++r) {
            if (r == col) continue;
            const double f = a[r * n + col] / a[col * n + col];
            // Starts at col because the pivot row is already zero to the left of it.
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

// Ordinary least squares for y = intercept + slope * x. For x 0, 1, 2 and y 1, 3, 5: d = 3 * 5 - 3
// * 3 = 6, slope = (3 * 13 - 3 * 9) / 6 = 2, intercept = (9 - 2 * 3) / 3 = 1.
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
    // d is zero when the xs are all equal: the line would be vertical and has no slope.
    if (std::fabs(d) < 1e-12) return std::nullopt;
    Line line;
    line.slope = (n * sxy - sx * sy) / d;
    line.intercept = (sy - line.slope * sx) / n;
    return line;
}

} // namespace

// Gives nothing only when the file cannot be opened; an empty file is a capture of zero frames.
std::optional<Capture> LoadCapture(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), {}};
    Capture capture;
    // The division drops an incomplete frame at the end, as left by a recorder stopped in
    // mid-write.
    const std::size_t frames = bytes.size() / kBytesPerFrame;
    capture.left.resize(frames);
    capture.right.resize(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        const unsigned char* f = bytes.data() + i * kBytesPerFrame;
        // Samples are little-endian, left before right, whatever the host's byte order. Bytes FE
        // FF join to 0xFFFE, which the cast turns into -2.
        capture.left[i] = static_cast<std::int16_t>(f[0] | (f[1] << 8));
        capture.right[i] = static_cast<std::int16_t>(f[2] | (f[3] << 8));
    }
    return capture;
}

std::optional<std::size_t> FirstNonZero(Channel x, std::size_t from, std::size_t to) {
    for (std::size_t i = Clip(x, from); i < Clip(x, to); ++i)
        if (x[i] != 0) return i;
    return std::nullopt;
}

std::optional<std::size_t> LastNonZero(Channel x, std::size_t from, std::size_t to) {
    // i stands one past the sample looked at, so the unsigned index can count down to the start of
    // the range without wrapping below zero.
    for (std::size_t i = Clip(x, to); i > Clip(x, from); --i)
        if (x[i - 1] != 0) return i - 1;
    return std::nullopt;
}

// Only zeros inside the range count, so a silence that crosses either edge is measured from that
// edge.
std::size_t LongestZeroRun(Channel x, std::size_t from, std::size_t to) {
    std::size_t longest = 0, run = 0;
    for (std::size_t i = Clip(x, from); i < Clip(x, to); ++i) {
        run = x[i] == 0 ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

// Samples are widened to int first, so the peak of -32768 is 32768, which 16 bits could not hold.
int PeakAbs(Channel x, std::size_t from, std::size_t to) {
    int peak = 0;
    for (std::size_t i = Clip(x, from); i < Clip(x, to); ++i)
        peak = std::max(peak, std::abs(int{x[i]}));
    return peak;
}

std::size_t CountDifferences(Channel a, Channel b, std::size_t from, std::size_t to) {
    std::size_t count = 0;
    // Compares only as far as the shorter channel reaches; frames that just one of them has are
    // not counted as differences.
    const std::size_t end = std::min(Clip(a, to), Clip(b, to));
    for (std::size_t i = from; i < end; ++i) count += a[i] != b[i];
    return count;
}

// Splits the sound wherever at least minGapFrames zeros follow each other; shorter gaps, such as
// zero crossings, stay inside a segment. With a minimum of 3, the samples 5 0 0 7 0 0 0 9 give the
// segments 0 to 4 and 7 to 8.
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
            // The end moves only on a non-zero sample, so the zeros that close a segment are not
            // part of it.
            segments.back().end = i + 1;
        } else if (inside && ++zeros >= minGapFrames) {
            inside = false;
        }
    }
    return segments;
}

double MedianLevel(const std::vector<Peak>& envelope) {
    if (envelope.empty()) return 0;
    std::vector<double> levels;
    for (const Peak& p : envelope) levels.push_back(p.level);
    // A partial sort is enough to put the middle value in place. For an even count this is the
    // upper of the two middle values: 3 for 1, 2, 3, 4.
    std::nth_element(levels.begin(), levels.begin() + levels.size() / 2, levels.end());
    return levels[levels.size() / 2];
}

double FrequencyHz(Channel x, std::size_t from, std::size_t to) {
    double first = -1, last = -1;
    std::size_t crossings = 0;
    for (std::size_t i = Clip(x, from) + 1; i < Clip(x, to); ++i) {
        // Counts rising crossings only, one per cycle, and places each between samples by a
        // straight line. From -100 at frame 10 to 300 at frame 11 the crossing is at 10 + 100 /
        // 400 = 10.25.
        if (x[i - 1] < 0 && x[i] >= 0) {
            const double at = static_cast<double>(i - 1) +
                              -static_cast<double>(x[i - 1]) /
                                  (static_cast<double>(x[i]) - static_cast<double>(x[i - 1]));
            if (crossings == 0) first = at;
            last = at;
            ++crossings;
        }
    }
    if (crossings < 2) return 0;
    // n crossings enclose n - 1 whole periods. Fewer than two crossings enclose none, hence the 0
    // above.
    return static_cast<double>(crossings - 1) * kRateHz / (last - first);
}

// Gives the largest absolute sample of each half cycle with its frame, an envelope with two points
// per period. The partial half cycles at both ends are left out, since their true peaks may lie
// outside the range.
std::vector<Peak> HalfCyclePeaks(Channel x, std::size_t from, std::size_t to) {
    std::vector<Peak> peaks;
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
    Peak best{static_cast<double>(i), 0};
    for (; i < end; ++i) {
        const int s = sign(i);
        // Only the opposite sign ends a half cycle. A sample of exactly zero has sign 0 and leaves
        // the current one running.
        if (s == -current) {
            peaks.push_back(best);
            current = s;
            best = {static_cast<double>(i), 0};
        }
        if (std::abs(int{x[i]}) > best.level)
            best = {static_cast<double>(i), std::fabs(static_cast<double>(x[i]))};
    }
    return peaks;
}

std::optional<LinearFade> FitLinearFade(const std::vector<Peak>& envelope, double fullLevel) {
    std::vector<double> xs, ys;
    for (const Peak& p : envelope) {
        // Keeps the middle of the fade only: the steady level before it and the near silence after
        // it would bend the line.
        if (p.level > 0.1 * fullLevel && p.level < 0.9 * fullLevel) {
            xs.push_back(p.frame);
            ys.push_back(p.level);
        }
    }
    const auto line = FitLine(xs, ys);
    if (!line || line->slope >= 0) return std::nullopt;
    LinearFade fade;
    fade.points = xs.size();
    // Extends the line to full level and to zero to find where the fade begins and ends. With
    // level = 20000 - 10 * frame and a full level of 10000, that is frame 1000 and frame 2000.
    fade.fullFrame = (fullLevel - line->intercept) / line->slope;
    fade.silentFrame = -line->intercept / line->slope;
    for (std::size_t i = 0; i < xs.size(); ++i)
        fade.worstResidual = std::max(fade.worstResidual,
                                      std::fabs(ys[i] - (line->intercept + line->slope * xs[i])));
    return fade;
}

// Fits all the tones at once by least squares, so that neighbouring frequencies do not leak into
// each other as they would if measured singly. With ramps, each tone may also change linearly in
// level across the range.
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
        // u is zero in the middle of the range, so the plain cos and sin terms give the amplitude
        // there and the ramp terms hold only the change around it.
        const double u = (t - middle) / static_cast<double>(frames);
        for (std::size_t k = 0; k < frequenciesHz.size(); ++k) {
            const double w = 2 * std::numbers::pi * frequenciesHz[k] / kRateHz;
            row[perTone * k] = std::cos(w * t);
            row[perTone * k + 1] = std::sin(w * t);
            if (ramps) {
                row[perTone * k + 2] = u * row[perTone * k];
                row[perTone * k + 3] = u * row[perTone * k + 1];
            }
        }
        // Adds this frame to the normal equations, so memory depends on the number of tones and
        // not on the length of the range.
        for (std::size_t r = 0; r < n; ++r) {
            atb[r] += row[r] * x[i];
            for (std::size_t c = 0; c < n; ++c) ata[r * n + c] += row[r] * row[c];
        }
    }
    std::vector<double> amplitudes(frequenciesHz.size(), 0);
    // Equations that cannot be solved, as with an empty range, give zero for every tone.
    if (!Solve(ata, atb, n)) return amplitudes;
    for (std::size_t k = 0; k < frequenciesHz.size(); ++k)
        amplitudes[k] = std::hypot(atb[perTone * k], atb[perTone * k + 1]);
    return amplitudes;
}

// Returns up to count frequencies, strongest first and not in order of pitch. Two tones closer
// than the window can separate merge into one peak, so a longer range tells closer pitches apart.
std::vector<double> SpectralPeaksHz(Channel x, std::size_t from, std::size_t frames, double minHz,
                                    double maxHz, std::size_t count) {
    const std::size_t end = Clip(x, from + frames);
    const std::size_t begin = Clip(x, from);
    if (end <= begin + 2) return {};
    const std::size_t n = end - begin;
    std::vector<double> windowed(n);
    for (std::size_t i = 0; i < n; ++i)
        windowed[i] = x[begin + i] * (0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / (n - 1)));
    constexpr double kStepHz = 0.25;
    std::vector<double> hz, power;
    for (double f = minHz; f <= maxHz; f += kStepHz) {
        // Goertzel recursion at an arbitrary frequency.
        const double w = 2 * std::numbers::pi * f / kRateHz;
        const double c = 2 * std::cos(w);
        double s1 = 0, s2 = 0;
        for (double v : windowed) {
            const double s0 = v + c * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        hz.push_back(f);
        // Power from the last two states of the recursion, without phase. It is not normalised, so
        // it only serves to rank peaks within one call.
        power.push_back(s1 * s1 + s2 * s2 - c * s1 * s2);
    }
    std::vector<std::pair<double, double>> maxima;
    // A peak needs a neighbour on each side, so a maximum at minHz or at the last step is not
    // reported. The uneven comparison counts two equal neighbouring values once.
    for (std::size_t i = 1; i + 1 < power.size(); ++i)
        if (power[i] > power[i - 1] && power[i] >= power[i + 1])
            maxima.emplace_back(power[i], hz[i]);
    std::sort(maxima.begin(), maxima.end(), [](auto& a, auto& b) { return a.first > b.first; });
    std::vector<double> result;
    for (std::size_t i = 0; i < maxima.size() && i < count; ++i) result.push_back(maxima[i].second);
    return result;
}

std::vector<double> BlockLevelsDb(Channel x, std::size_t from, std::size_t to,
                                  std::size_t blockFrames) {
    std::vector<double> levels;
    // Only whole blocks are measured; a shorter remainder is dropped. blockFrames must not be
    // zero, or b would never advance.
    for (std::size_t b = Clip(x, from); b + blockFrames <= Clip(x, to); b += blockFrames) {
        double sum = 0;
        for (std::size_t i = b; i < b + blockFrames; ++i) sum += static_cast<double>(x[i]) * x[i];
        const double rms = std::sqrt(sum / static_cast<double>(blockFrames));
        // Level relative to 32768: an RMS of 16384 gives about -6 dB. Digital silence has no
        // logarithm and is set to -200.
        levels.push_back(rms > 0 ? 20 * std::log10(rms / 32768.0) : -200.0);
    }
    return levels;
}

std::optional<Decay> FitDecay(const std::vector<double>& levelsDb, std::size_t blockFrames) {
    if (levelsDb.empty()) return std::nullopt;
    Decay decay;
    decay.loudestBlock = static_cast<std::size_t>(
        std::max_element(levelsDb.begin(), levelsDb.end()) - levelsDb.begin());
    decay.loudestDb = levelsDb[decay.loudestBlock];
    std::vector<double> xs, ys;
    bool started = false;
    // Fits from the first block at least 5 dB below the loudest up to the first one more than 35
    // dB below it. This leaves out the onset and the noise floor; once started, a block that rises
    // again is still included.
    for (std::size_t b = decay.loudestBlock; b < levelsDb.size(); ++b) {
        const double below = decay.loudestDb - levelsDb[b];
        if (below >= 5) started = true;
        if (below > 35) break;
        if (started) {
            xs.push_back(static_cast<double>(b));
            ys.push_back(levelsDb[b]);
        }
    }
    const auto line = FitLine(xs, ys);
    if (!line || line->slope >= 0) return std::nullopt;
    const double blockSeconds = static_cast<double>(blockFrames) / kRateHz;
    // The slope is in dB per block. At -0.5 dB per block of 10 ms, a fall of 60 dB takes 120
    // blocks, or 1.2 s.
    decay.rt60Seconds = -60.0 / line->slope * blockSeconds;
    for (std::size_t i = 0; i < xs.size(); ++i)
        decay.worstResidualDb = std::max(
            decay.worstResidualDb, std::fabs(ys[i] - (line->intercept + line->slope * xs[i])));
    return decay;
}

std::optional<Modulation> MeasureModulation(Channel x, std::size_t from, std::size_t to) {
    const std::vector<Peak> envelope = HalfCyclePeaks(x, from, to);
    if (envelope.size() < 8) return std::nullopt;
    Modulation m;
    m.lowest = envelope.front().level;
    m.highest = envelope.front().level;
    for (const Peak& p : envelope) {
        m.lowest = std::min(m.lowest, p.level);
        m.highest = std::max(m.highest, p.level);
    }
    const double mid = (m.lowest + m.highest) / 2;
    std::vector<double> rises;
    for (std::size_t i = 1; i < envelope.size(); ++i) {
        const Peak& a = envelope[i - 1];
        const Peak& b = envelope[i];
        // Each upward pass through the middle level marks one modulation period, placed between
        // two peaks by a straight line. The rate is averaged from the first pass to the last.
        if (a.level < mid && b.level >= mid)
            rises.push_back(a.frame + (mid - a.level) / (b.level - a.level) * (b.frame - a.frame));
    }
    if (rises.size() < 2 || m.highest <= 0) return std::nullopt;
    const double periodFrames =
        (rises.back() - rises.front()) / static_cast<double>(rises.size() - 1);
    m.rateHz = kRateHz / periodFrames;

    // Best triangle of that period: the phase is searched frame by frame, the height is
    // the least-squares one for each phase.
    double bestError = 1e300;
    for (double phase = 0; phase < periodFrames; phase += 1) {
        double st = 0, tt = 0;
        std::vector<double> shape(envelope.size());
        for (std::size_t i = 0; i < envelope.size(); ++i) {
            // fmod keeps the sign of its first argument, so a peak before the phase gives a
            // negative u, which is moved up into 0 to 1.
            double u = std::fmod(envelope[i].frame - phase, periodFrames) / periodFrames;
            if (u < 0) u += 1;
            // Rises from 0 at u = 0 to 1 at u = 0.5 and falls back to 0. The triangle starts from
            // silence, so modulation that never gets near zero fits badly.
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
    // RMS distance from the best triangle as a share of the highest peak: 0 is a perfect fit, and
    // loudness does not matter.
    m.triangleError = std::sqrt(bestError / static_cast<double>(envelope.size())) / m.highest;
    return m;
}

} // namespace e2e
