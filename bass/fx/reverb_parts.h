// What the two reverbs are built from: two Schroeder all-passes that diffuse the input, and
// the lines of a feedback delay network with an orthogonal (Hadamard) mixing matrix, after
// Jot and Chaigne, "Digital delay networks for designing artificial reverberators" (AES
// 1991). Both run a block at a time, the lines line-major as v[line][0..n).
#pragma once

#include "delay_line.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

namespace fx {

// Frames per inner block of a reverb. No block is longer than the shortest recirculating
// delay either (see ReverbBlockFrames()), so every sample a block reads back was written before it.
inline constexpr int kReverbBlock = 64;

// Two Schroeder all-passes in series.
class Diffuser {
public:
    void prepare(const std::array<double, 2>& delaysMs, double sampleRate);
    void clear() noexcept;
    // The longest block process() takes: the shorter all-pass delay.
    int maxBlock() const noexcept { return std::min(delay_[0], delay_[1]); }
    // x[0..n) in place through both all-passes, each of gain g.
    void process(float* x, int n, float g) noexcept;

private:
    std::array<DelayLine, 2> lines_;
    std::array<int, 2> delay_{1, 1};
    alignas(16) float tmp_[kReverbBlock];
};

// The recirculating lines of a network of kLines lines, in one allocation.
template <std::size_t kLines> class NetworkLines {
public:
    // Lengths lineMs * scale (scale up to 1), at least 2 samples; room for scale 1.
    void prepare(const std::array<double, kLines>& lineMs, double scale, double sampleRate) {
        for (std::size_t i = 0; i < kLines; ++i) {
            const double samples = lineMs[i] * 1e-3 * scale * sampleRate;
            length_[i] = std::max(2, static_cast<int>(std::lround(samples)));
        }
        longestMs_ = *std::max_element(lineMs.begin(), lineMs.end());
        lines_.allocate(static_cast<int>(kLines),
                        static_cast<int>(std::ceil(longestMs_ * 1e-3 * sampleRate)) + 1);
    }
    void clear() noexcept { lines_.clear(); }

    int length(std::size_t line) const noexcept { return length_[line]; }
    int shortest() const noexcept { return *std::min_element(length_.begin(), length_.end()); }
    // The longest line at scale 1, in seconds.
    double longestSeconds() const noexcept { return longestMs_ * 1e-3; }

    // v[line][0..n): what leaves each line in the next n frames.
    template <int kStride> void read(float (*v)[kStride], int n) const noexcept {
        for (std::size_t i = 0; i < kLines; ++i) {
            lines_.readBlock(static_cast<int>(i), length_[i], n, v[i]);
        }
    }
    // v[line][0..n) into each line; the lines move on by n frames.
    template <int kStride> void write(const float (*v)[kStride], int n) noexcept {
        for (std::size_t i = 0; i < kLines; ++i) lines_.writeBlock(static_cast<int>(i), v[i], n);
        lines_.advance(n);
    }

private:
    MultiDelay lines_;
    std::array<int, kLines> length_{};
    double longestMs_ = 0.0;
};

// The block length a reverb runs: kReverbBlock, or less where a delay is shorter.
template <std::size_t kLines>
int ReverbBlockFrames(const Diffuser& diffuser, const NetworkLines<kLines>& lines) noexcept {
    return std::min({kReverbBlock, diffuser.maxBlock(), lines.shortest()});
}

// Scale of a network's output that gives its tail the energy of the input: each input
// sample leaves energy 1 / (1 - g^2) in a line of loop gain g.
template <std::size_t kLines>
double TailEnergyScale(const std::array<double, kLines>& loopGains) noexcept {
    double meanGain2 = 0.0;
    for (double g : loopGains) meanGain2 += g * g / static_cast<double>(kLines);
    return std::sqrt(1.0 - meanGain2);
}

// Seconds from full scale to below a 16-bit step (96 dB) at a decay of rt60Seconds.
inline double RingOutSeconds(double rt60Seconds) noexcept {
    return 1.6 * rt60Seconds;
}

// Orthogonal Hadamard mix across kLines lines (a power of two) of each of n frames: the fast
// Walsh-Hadamard transform scaled by 1 / sqrt(kLines).
template <std::size_t kLines, int kStride> void HadamardMix(float (*v)[kStride], int n) noexcept {
    static_assert(kLines >= 2 && (kLines & (kLines - 1)) == 0, "a power of two lines");
    for (std::size_t span = 1; span < kLines; span *= 2) {
        for (std::size_t i = 0; i < kLines; i += 2 * span) {
            for (std::size_t j = i; j < i + span; ++j) {
                float* a = v[j];
                float* b = v[j + span];
                for (int t = 0; t < n; ++t) {
                    const float x = a[t];
                    const float y = b[t];
                    a[t] = x + y;
                    b[t] = x - y;
                }
            }
        }
    }
    const float scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(kLines)));
    for (std::size_t j = 0; j < kLines; ++j) {
        for (int t = 0; t < n; ++t) v[j][t] *= scale;
    }
}

} // namespace fx
