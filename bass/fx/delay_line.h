// Delay lines: a ring of floats read a sample or a block at a time, and several rings
// sharing one allocation and one write position. Nothing allocates outside allocate().
#pragma once

#include <vector>

namespace fx {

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

} // namespace fx
