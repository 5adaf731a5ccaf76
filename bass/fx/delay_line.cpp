/*
 * Stores past samples in power-of-two rings and moves them in blocks. The position is an unsigned
 * count that keeps growing; masking it with size - 1 gives the cell, so neither a wrapped counter
 * nor a negative offset needs a branch. DelayLine moves its position with each write, while
 * MultiDelay leaves it alone until advance(), so that its lines stay in step. allocate() must run
 * before the block calls, since it sets the pointer and mask they use.
 */
#include "delay_line.h"

#include <algorithm>
#include <bit>
#include <cstddef>

namespace fx {

namespace {

// The two spare cells let readLinear at the full delay reach its second sample, whole + 2
// positions behind the write position. Asking for 100 needs 102 and gives 128.
unsigned RingSize(int maxBackSamples) {
    const unsigned needed = static_cast<unsigned>(std::max(maxBackSamples, 1)) + 2u;
    return std::bit_ceil(needed);
}

// Copies n samples starting at ring index start, in at most two runs.
void CopyOut(const float* ring, unsigned mask, unsigned start, int n, float* dst) noexcept {
    const unsigned i = start & mask;
    // With mask 7, start 6 and n 4, two samples come from cells 6 and 7 and two from cells 0 and
    // 1. n must not exceed the ring size, or the second run would leave the ring.
    const int first = std::min(n, static_cast<int>(mask + 1u - i));
    std::copy_n(ring + i, first, dst);
    std::copy_n(ring, n - first, dst + first);
}

void CopyIn(float* ring, unsigned mask, unsigned start, int n, const float* src) noexcept {
    const unsigned i = start & mask;
    const int first = std::min(n, static_cast<int>(mask + 1u - i));
    std::copy_n(src, first, ring + i);
    std::copy_n(src + first, n - first, ring);
}

void AddOut(const float* ring, unsigned mask, unsigned start, int n, float gain,
            float* acc) noexcept {
    const unsigned i = start & mask;
    const int first = std::min(n, static_cast<int>(mask + 1u - i));
    const float* a = ring + i;
    for (int t = 0; t < first; ++t) acc[t] += gain * a[t];
    float* rest = acc + first;
    for (int t = 0; t < n - first; ++t) rest[t] += gain * ring[t];
}

} // namespace

void DelayLine::allocate(int maxBackSamples) {
    buffer_.assign(RingSize(maxBackSamples), 0.0f);
    data_ = buffer_.data();
    mask_ = static_cast<unsigned>(buffer_.size()) - 1u;
    pos_ = 0;
}

void DelayLine::clear() noexcept {
    std::fill(buffer_.begin(), buffer_.end(), 0.0f);
    pos_ = 0;
}

void DelayLine::writeBlock(const float* src, int n) noexcept {
    CopyIn(data_, mask_, pos_, n, src);
    pos_ += static_cast<unsigned>(n);
}

void DelayLine::readBlock(int back, int n, float* dst) const noexcept {
    CopyOut(data_, mask_, pos_ - static_cast<unsigned>(back), n, dst);
}

void DelayLine::addBlock(int back, int n, float gain, float* acc) const noexcept {
    AddOut(data_, mask_, pos_ - static_cast<unsigned>(back), n, gain, acc);
}

void MultiDelay::allocate(int lines, int maxBackSamples) {
    size_ = RingSize(maxBackSamples);
    mask_ = size_ - 1u;
    buffer_.assign(static_cast<std::size_t>(size_) * static_cast<std::size_t>(lines), 0.0f);
    data_ = buffer_.data();
    pos_ = 0;
}

void MultiDelay::clear() noexcept {
    std::fill(buffer_.begin(), buffer_.end(), 0.0f);
    pos_ = 0;
}

void MultiDelay::readBlock(int line, int back, int n, float* dst) const noexcept {
    CopyOut(data_ + static_cast<std::size_t>(line) * size_, mask_,
            pos_ - static_cast<unsigned>(back), n, dst);
}

void MultiDelay::writeBlock(int line, const float* src, int n) noexcept {
    // pos_ stays put here, so that the next line is written at the same position.
    CopyIn(data_ + static_cast<std::size_t>(line) * size_, mask_, pos_, n, src);
}

} // namespace fx
