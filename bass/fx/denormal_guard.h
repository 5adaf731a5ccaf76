// Flush-to-zero and denormals-are-zero for the length of a scope.
#pragma once

#include "x86_sse.h"

#include <cstdint>

namespace fx {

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

} // namespace fx
