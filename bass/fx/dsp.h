// Small building blocks the nine effects share: level conversions, a denormal guard, a
// delay line, one-pole and biquad filters, and a low-frequency oscillator. Everything here
// that runs per sample is inline; nothing allocates outside allocate().
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64)
#include <xmmintrin.h>
#define KLAVETTA_FX_MXCSR 1
#endif

namespace fx {

inline constexpr int kMaxChannels = 2;

inline float DbToGain(float db) noexcept {
    return std::pow(10.0f, db / 20.0f);
}
// Millibels: hundredths of a decibel.
inline float MbToGain(float mB) noexcept {
    return std::pow(10.0f, mB / 2000.0f);
}

// log2 of x > 0 (normal), within 2e-5: the exponent from the bits, the mantissa's log by
// the atanh series ln m = 2 (s + s^3/3 + s^5/5 + s^7/7), s = (m - 1) / (m + 1).
inline float FastLog2(float x) noexcept {
    const auto bits = std::bit_cast<std::uint32_t>(x);
    const float exponent = static_cast<float>(static_cast<int>(bits >> 23) - 127);
    const float m = std::bit_cast<float>((bits & 0x007FFFFFu) | 0x3F800000u); // [1, 2)
    const float s = (m - 1.0f) / (m + 1.0f);
    const float s2 = s * s;
    constexpr float kTwoOverLn2 = 2.8853900817779268f;
    return exponent +
           kTwoOverLn2 * s * (1.0f + s2 * (1.0f / 3 + s2 * (1.0f / 5 + s2 * (1.0f / 7))));
}

// 2^x within 1e-5 relative for x in [-126, 126] (outside, the power of two saturates): the
// whole part into the exponent bits, the rest in [-1/2, 1/2] by a Taylor polynomial of
// e^(f ln 2). Written without float branches so that loops of it vectorise.
inline float FastExp2(float x) noexcept {
    int biased = static_cast<int>(x + 127.5f); // round(x) + 127 where it matters
    biased = biased < 1 ? 1 : (biased > 253 ? 253 : biased);
    const float y = (x - static_cast<float>(biased - 127)) * 0.69314718055994531f;
    const float p =
        1.0f + y * (1.0f + y * (0.5f + y * (1.0f / 6 + y * (1.0f / 24 + y * (1.0f / 120)))));
    return p * std::bit_cast<float>(static_cast<std::uint32_t>(biased) << 23);
}

// The largest magnitude an effect takes as signal: 60 dB over full scale.
inline constexpr float kMaxInput = 1000.0f;

// Sets every NaN, infinity or sample beyond kMaxInput to silence, in place. The library feeds
// the effects 16-bit audio, so such a value can only be a fault upstream; caught before it
// reaches a delay line, a filter or a detector, it cannot poison their state.
inline void ScrubInput(float* samples, int count) noexcept {
    for (int i = 0; i < count; ++i) {
        const float v = samples[i];
        samples[i] = std::fabs(v) <= kMaxInput ? v : 0.0f; // false for NaN too
    }
}

// Calls block(start, n) over frames interleaved frames of channels samples each, in order,
// with n never above maxFrames: for effects whose inner loops use scratch of a fixed size or
// must not read back further than their shortest delay. A maxFrames below 1 counts as 1.
template <typename Block>
inline void ForEachBlock(float* interleaved, int frames, int channels, int maxFrames,
                         Block&& block) noexcept {
    const int most = std::max(maxFrames, 1);
    for (int done = 0; done < frames;) {
        const int n = std::min(most, frames - done);
        block(interleaved + done * channels, n);
        done += n;
    }
}

// No frequency an effect uses may exceed a third of the sample rate.
inline double CapHz(double hz, double sampleRate) noexcept {
    return std::min(hz, sampleRate / 3.0);
}

// Gain per pass of a loop of delaySamples so that the loop decays 60 dB in rt60Seconds.
inline double DecayGain(double delaySamples, double sampleRate, double rt60Seconds) noexcept {
    return std::pow(10.0, -3.0 * delaySamples / (sampleRate * std::max(rt60Seconds, 1e-9)));
}

// Flush-to-zero and denormals-are-zero for the life of the object; the caller's mode comes
// back on destruction. A feedback loop that decays into denormals would otherwise cost a
// hundred times more per sample on x86.
class DenormalGuard {
public:
#ifdef KLAVETTA_FX_MXCSR
    DenormalGuard() noexcept : saved_(_mm_getcsr()) {
        _mm_setcsr(saved_ | kFtzDaz);
    }
    ~DenormalGuard() {
        _mm_setcsr(saved_);
    }

private:
    static constexpr unsigned kFtzDaz = 0x8040; // bit 15 flush to zero, bit 6 DAZ
    unsigned saved_;
#elif defined(__aarch64__)
    DenormalGuard() noexcept {
        asm volatile("mrs %0, fpcr" : "=r"(saved_));
        std::uint64_t fz = saved_ | (std::uint64_t{1} << 24);
        asm volatile("msr fpcr, %0" : : "r"(fz));
    }
    ~DenormalGuard() {
        asm volatile("msr fpcr, %0" : : "r"(saved_));
    }

private:
    std::uint64_t saved_;
#else
    DenormalGuard() noexcept = default;
#endif
public:
    DenormalGuard(const DenormalGuard&) = delete;
    DenormalGuard& operator=(const DenormalGuard&) = delete;
};

// A ring of floats with power-of-two size, written a sample or a block at a time.
class DelayLine {
public:
    // Room for reads up to maxBackSamples behind the write position.
    void allocate(int maxBackSamples);
    void clear() noexcept;

    void write(float x) noexcept {
        data_[pos_ & mask_] = x;
        ++pos_;
    }
    // The sample written d writes ago (0 = the latest).
    float read(int d) const noexcept {
        return data_[(pos_ - 1u - static_cast<unsigned>(d)) & mask_];
    }
    // Linear interpolation between whole delays; d >= 0.
    float readLinear(float d) const noexcept {
        const int whole = static_cast<int>(d);
        const float frac = d - static_cast<float>(whole);
        const float a = read(whole);
        const float b = read(whole + 1);
        return a + frac * (b - a);
    }

    void writeBlock(const float* src, int n) noexcept;
    // dst[t] for t < n: the sample back - t positions behind the write position (back >= n).
    void readBlock(int back, int n, float* dst) const noexcept;
    // acc[t] += gain * the sample readBlock would give.
    void addBlock(int back, int n, float gain, float* acc) const noexcept;

private:
    std::vector<float> buffer_;
    float* data_ = nullptr;
    unsigned mask_ = 0;
    unsigned pos_ = 0;
};

// Several delay lines sharing one allocation and one write position, used a block at a
// time: read every line, write every line, then advance().
class MultiDelay {
public:
    void allocate(int lines, int maxBackSamples);
    void clear() noexcept;

    // As DelayLine::readBlock, for one line.
    void readBlock(int line, int back, int n, float* dst) const noexcept;
    void writeBlock(int line, const float* src, int n) noexcept;
    void advance(int n) noexcept { pos_ += static_cast<unsigned>(n); }

private:
    std::vector<float> buffer_;
    float* data_ = nullptr;
    unsigned size_ = 0;
    unsigned mask_ = 0;
    unsigned pos_ = 0;
};

// Coefficient b of the damping low-pass y = (1 - b) x + b y (unity at DC) whose gain at
// omega radians per sample is gainAtOmega (0 < gainAtOmega <= 1), after Jot.
double DampingPole(double gainAtOmega, double omega) noexcept;

// Loop gain and damping pole of one line of a feedback delay network after Jot: the loop
// decays 60 dB in rt60Seconds at low frequencies and in rt60Seconds * hfRatio at hfHz. The
// pole stops at a cutoff of minCutoffHz so that a tiny ratio cannot eat into the lows.
struct LineDamping {
    float gain = 1.0f;
    float pole = 0.0f;
};
LineDamping DesignLineDamping(double delaySamples, double sampleRate, double rt60Seconds,
                              double hfRatio, double hfHz, double minCutoffHz) noexcept;

// One-pole low-pass y = a x + b y with a = 1 - b (unity gain at DC), or a = g (1 - b) for
// a gain g folded in. The feedback path is one multiply and one add long.
struct OnePole {
    float a = 1.0f;
    float b = 0.0f;
    float y = 0.0f;
    void setPole(float pole, float gain = 1.0f) noexcept {
        b = pole;
        a = gain * (1.0f - pole);
    }
    float process(float x) noexcept {
        y = a * x + b * y;
        return y;
    }
};

// Runs one one-pole filter per line over line-major blocks v[line][0..n), frame by frame
// across the lines so that their recursions overlap, the states held in registers.
template <std::size_t kLines, int kStride>
void FilterLines(std::array<OnePole, kLines>& filters, float (*v)[kStride], int n) noexcept {
    float y[kLines], a[kLines], b[kLines];
    for (std::size_t i = 0; i < kLines; ++i) {
        y[i] = filters[i].y;
        a[i] = filters[i].a;
        b[i] = filters[i].b;
    }
    for (int t = 0; t < n; ++t) {
#pragma GCC unroll 8
        for (std::size_t i = 0; i < kLines; ++i) {
            y[i] = a[i] * v[i][t] + b[i] * y[i];
            v[i][t] = y[i];
        }
    }
    for (std::size_t i = 0; i < kLines; ++i) filters[i].y = y[i];
}

// Biquad coefficients after the audio EQ cookbook (R. Bristow-Johnson), normalised a0 = 1.
struct BiquadCoefficients {
    float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;

    // Peaking EQ of gainDb at centreHz, bandwidth in octaves between the half-gain points.
    static BiquadCoefficients Peaking(double centreHz, double sampleRate, double gainDb,
                                      double bandwidthOctaves) noexcept;
    // Band-pass with 0 dB at centreHz, quality q = centre / bandwidth.
    static BiquadCoefficients BandPass(double centreHz, double sampleRate, double q) noexcept;
    static BiquadCoefficients LowPass(double cutoffHz, double sampleRate, double q) noexcept;
};

// Loop gain and damping low-pass of one line of a feedback delay network, as one biquad: a
// second-order Butterworth low-pass scaled to the loop gain, so that the loop decays 60 dB
// in rt60Seconds at low frequencies and no slower than in rt60Seconds * hfRatio at hfHz.
// The cutoff comes from the two decay times but stays at minCutoffHz or above, so that a
// tiny ratio cannot eat into the lows. Its 12 dB per octave leave the octave below the
// cutoff nearly its decay time (a one-pole at the same cutoff takes 0.8 dB a pass off
// 880 Hz) and take the octave above out within a few passes.
BiquadCoefficients DesignLineLowPass(double delaySamples, double sampleRate, double rt60Seconds,
                                     double hfRatio, double hfHz, double minCutoffHz) noexcept;

// Direct form I state of one channel. The last output enters last, so the recursion is one
// multiply and one subtraction long.
struct BiquadState {
    float x1 = 0.0f, x2 = 0.0f, y1 = 0.0f, y2 = 0.0f;
    float process(const BiquadCoefficients& c, float x) noexcept {
        const float y = (c.b0 * x + c.b1 * x1 + c.b2 * x2 - c.a2 * y2) - c.a1 * y1;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
};

// A cascade of kSections biquads per line over line-major blocks v[line][0..n), direct form
// I with the last output entering last (the recursion one multiply and one subtraction
// long), frame by frame across the lines and with the sections in one loop, so that all
// the recursions run side by side (the lines as one vector of four on x86).
template <std::size_t kLines, std::size_t kSections> struct BiquadLines {
    struct Section {
        std::array<float, kLines> b0{}, b1{}, b2{}, a1{}, a2{};
        std::array<float, kLines> x1{}, x2{}, y1{}, y2{};
    };
    std::array<Section, kSections> sections{};

    void set(std::size_t section, std::size_t line, const BiquadCoefficients& c) noexcept {
        Section& s = sections[section];
        s.b0[line] = c.b0;
        s.b1[line] = c.b1;
        s.b2[line] = c.b2;
        s.a1[line] = c.a1;
        s.a2[line] = c.a2;
    }
    void clear() noexcept {
        for (Section& s : sections) {
            s.x1.fill(0.0f);
            s.x2.fill(0.0f);
            s.y1.fill(0.0f);
            s.y2.fill(0.0f);
        }
    }
    template <int kStride> void process(float (*v)[kStride], int n) noexcept {
#ifdef KLAVETTA_FX_MXCSR
        if constexpr (kLines == 4) {
            processFour(v, n);
            return;
        }
#endif
        // Everything in local arrays, so that the compiler keeps it in registers.
        float b0[kSections][kLines], b1[kSections][kLines], b2[kSections][kLines];
        float a1[kSections][kLines], a2[kSections][kLines];
        float x1[kSections][kLines], x2[kSections][kLines];
        float y1[kSections][kLines], y2[kSections][kLines];
        for (std::size_t k = 0; k < kSections; ++k) {
            const Section& s = sections[k];
            for (std::size_t i = 0; i < kLines; ++i) {
                b0[k][i] = s.b0[i];
                b1[k][i] = s.b1[i];
                b2[k][i] = s.b2[i];
                a1[k][i] = s.a1[i];
                a2[k][i] = s.a2[i];
                x1[k][i] = s.x1[i];
                x2[k][i] = s.x2[i];
                y1[k][i] = s.y1[i];
                y2[k][i] = s.y2[i];
            }
        }
        for (int t = 0; t < n; ++t) {
            float x[kLines];
            for (std::size_t i = 0; i < kLines; ++i) x[i] = v[i][t];
#pragma GCC unroll 4
            for (std::size_t k = 0; k < kSections; ++k) {
#pragma GCC unroll 8
                for (std::size_t i = 0; i < kLines; ++i) {
                    const float y = (b0[k][i] * x[i] + b1[k][i] * x1[k][i] + b2[k][i] * x2[k][i] -
                                     a2[k][i] * y2[k][i]) -
                                    a1[k][i] * y1[k][i];
                    x2[k][i] = x1[k][i];
                    x1[k][i] = x[i];
                    y2[k][i] = y1[k][i];
                    y1[k][i] = y;
                    x[i] = y;
                }
            }
            for (std::size_t i = 0; i < kLines; ++i) v[i][t] = x[i];
        }
        for (std::size_t k = 0; k < kSections; ++k) {
            Section& s = sections[k];
            for (std::size_t i = 0; i < kLines; ++i) {
                s.x1[i] = x1[k][i];
                s.x2[i] = x2[k][i];
                s.y1[i] = y1[k][i];
                s.y2[i] = y2[k][i];
            }
        }
    }

#ifdef KLAVETTA_FX_MXCSR
    // Four lines as one SSE vector: four frames of the four lines are loaded and transposed
    // at a time. The same operations in the same order as the plain loop, lane by lane.
    template <int kStride> void processFour(float (*v)[kStride], int n) noexcept {
        __m128 b0[kSections], b1[kSections], b2[kSections], a1[kSections], a2[kSections];
        __m128 x1[kSections], x2[kSections], y1[kSections], y2[kSections];
        for (std::size_t k = 0; k < kSections; ++k) {
            const Section& s = sections[k];
            b0[k] = _mm_loadu_ps(s.b0.data());
            b1[k] = _mm_loadu_ps(s.b1.data());
            b2[k] = _mm_loadu_ps(s.b2.data());
            a1[k] = _mm_loadu_ps(s.a1.data());
            a2[k] = _mm_loadu_ps(s.a2.data());
            x1[k] = _mm_loadu_ps(s.x1.data());
            x2[k] = _mm_loadu_ps(s.x2.data());
            y1[k] = _mm_loadu_ps(s.y1.data());
            y2[k] = _mm_loadu_ps(s.y2.data());
        }
        auto frame = [&](__m128 x) {
            for (std::size_t k = 0; k < kSections; ++k) {
                __m128 acc = _mm_add_ps(_mm_mul_ps(b0[k], x), _mm_mul_ps(b1[k], x1[k]));
                acc = _mm_add_ps(acc, _mm_mul_ps(b2[k], x2[k]));
                acc = _mm_sub_ps(acc, _mm_mul_ps(a2[k], y2[k]));
                const __m128 y = _mm_sub_ps(acc, _mm_mul_ps(a1[k], y1[k]));
                x2[k] = x1[k];
                x1[k] = x;
                y2[k] = y1[k];
                y1[k] = y;
                x = y;
            }
            return x;
        };
        int t = 0;
        for (; t + 4 <= n; t += 4) {
            __m128 r0 = _mm_loadu_ps(v[0] + t), r1 = _mm_loadu_ps(v[1] + t);
            __m128 r2 = _mm_loadu_ps(v[2] + t), r3 = _mm_loadu_ps(v[3] + t);
            _MM_TRANSPOSE4_PS(r0, r1, r2, r3); // now r0 holds frame t of every line
            r0 = frame(r0);
            r1 = frame(r1);
            r2 = frame(r2);
            r3 = frame(r3);
            _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
            _mm_storeu_ps(v[0] + t, r0);
            _mm_storeu_ps(v[1] + t, r1);
            _mm_storeu_ps(v[2] + t, r2);
            _mm_storeu_ps(v[3] + t, r3);
        }
        for (; t < n; ++t) {
            alignas(16) float lanes[4] = {v[0][t], v[1][t], v[2][t], v[3][t]};
            _mm_store_ps(lanes, frame(_mm_load_ps(lanes)));
            for (int i = 0; i < 4; ++i) v[i][t] = lanes[i];
        }
        for (std::size_t k = 0; k < kSections; ++k) {
            Section& s = sections[k];
            _mm_storeu_ps(s.x1.data(), x1[k]);
            _mm_storeu_ps(s.x2.data(), x2[k]);
            _mm_storeu_ps(s.y1.data(), y1[k]);
            _mm_storeu_ps(s.y2.data(), y2[k]);
        }
    }
#endif
};

// Polyphase half-band filters for 2x oversampling: a linear-phase FIR whose centre tap is
// 1/2 and whose other even taps are zero, so that one phase is a plain delay and the other
// holds the kTaps odd taps h1, h3, ... (each used twice, the filter being symmetric). One
// instance filters one channel; blocks of up to kMaxIn samples in.
template <int kTaps, int kMaxIn> class HalfBandUp {
public:
    explicit constexpr HalfBandUp(const std::array<float, kTaps>& odd) noexcept : odd_(odd) {}
    void clear() noexcept { history_.fill(0.0f); }
    // out[0..2n): the input at twice the rate, kTaps input samples late.
    void process(const float* in, int n, float* out) noexcept {
        float* x = history_.data();
        std::copy_n(in, n, x + kKeep);
        // Tap by tap across the block, so that the loops vectorise. x[kTaps - 1 + t] is the
        // input kTaps samples ago; the other phase lies halfway between it and the next,
        // from the pairs of samples around that point.
        alignas(16) float acc[kMaxIn];
        std::fill_n(acc, n, 0.0f);
        for (int i = 0; i < kTaps; ++i) {
            const float c = 2.0f * odd_[i];
            const float* before = x + kTaps - 1 - i;
            const float* after = x + kTaps + i;
            for (int t = 0; t < n; ++t) acc[t] += c * (before[t] + after[t]);
        }
        for (int t = 0; t < n; ++t) {
            out[2 * t] = x[kTaps - 1 + t];
            out[2 * t + 1] = acc[t];
        }
        std::copy_n(x + n, kKeep, x);
    }

private:
    static constexpr int kKeep = 2 * kTaps - 1;
    std::array<float, kTaps> odd_;
    std::array<float, kKeep + kMaxIn> history_{};
};

// Low-pass and 2x decimation with the same kind of half-band filter: n output samples from
// 2n input samples, kMaxOut at most per call.
template <int kTaps, int kMaxOut> class HalfBandDown {
public:
    explicit constexpr HalfBandDown(const std::array<float, kTaps>& odd) noexcept : odd_(odd) {}
    void clear() noexcept {
        even_.fill(0.0f);
        oddIn_.fill(0.0f);
    }
    void process(const float* in, int n, float* out) noexcept {
        float* e = even_.data();
        float* o = oddIn_.data();
        for (int t = 0; t < n; ++t) {
            e[kKeep + t] = in[2 * t];
            o[kKeep + t] = in[2 * t + 1];
        }
        for (int t = 0; t < n; ++t) out[t] = 0.5f * e[kTaps + t];
        for (int i = 0; i < kTaps; ++i) {
            const float c = odd_[i];
            const float* before = o + kTaps - 1 - i;
            const float* after = o + kTaps + i;
            for (int t = 0; t < n; ++t) out[t] += c * (before[t] + after[t]);
        }
        std::copy_n(e + n, kKeep, e);
        std::copy_n(o + n, kKeep, o);
    }

private:
    static constexpr int kKeep = 2 * kTaps - 1;
    std::array<float, kTaps> odd_;
    std::array<float, kKeep + kMaxOut> even_{};
    std::array<float, kKeep + kMaxOut> oddIn_{};
};

enum class Waveform { Triangle, Sine };

// Bipolar triangle of phase in cycles [0, 1): 0 at 0, +1 at 1/4, -1 at 3/4.
inline float TriangleOfPhase(double phase) noexcept {
    const double p = phase - std::floor(phase);
    if (p < 0.25) return static_cast<float>(4.0 * p);
    if (p < 0.75) return static_cast<float>(2.0 - 4.0 * p);
    return static_cast<float>(4.0 * p - 4.0);
}

// Phase accumulator of a low-frequency oscillator, in cycles.
class Lfo {
public:
    void setRate(double hz, double sampleRate) noexcept { increment_ = hz / sampleRate; }
    void reset() noexcept { phase_ = 0.0; }
    double phase() const noexcept { return phase_; }
    void advance() noexcept {
        phase_ += increment_;
        if (phase_ >= 1.0) phase_ -= 1.0;
    }

private:
    double increment_ = 0.0;
    double phase_ = 0.0;
};

// Sine and cosine by rotation, one complex multiply per sample: much cheaper than a sine
// per sample. Renormalised every 65536 samples (counted, so any block split gives the same
// values) against rounding drift.
class QuadratureOscillator {
public:
    void setRate(double hz, double sampleRate) noexcept {
        const double w = 2.0 * std::numbers::pi * hz / sampleRate;
        stepCos_ = std::cos(w);
        stepSin_ = std::sin(w);
    }
    void reset() noexcept {
        sin_ = 0.0;
        cos_ = 1.0;
        count_ = 0;
    }
    double sine() const noexcept { return sin_; }
    double cosine() const noexcept { return cos_; }
    void advance() noexcept {
        const double s = sin_ * stepCos_ + cos_ * stepSin_;
        const double c = cos_ * stepCos_ - sin_ * stepSin_;
        sin_ = s;
        cos_ = c;
        if (++count_ == 65536u) {
            count_ = 0;
            const double r = 1.0 / std::sqrt(s * s + c * c);
            sin_ *= r;
            cos_ *= r;
        }
    }

private:
    double stepCos_ = 1.0, stepSin_ = 0.0;
    double sin_ = 0.0, cos_ = 1.0;
    unsigned count_ = 0;
};

} // namespace fx
