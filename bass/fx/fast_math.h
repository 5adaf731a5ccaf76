// log2 and 2^x in a few multiplies, for loops that run them per sample (the compressor's
// static curve). Written without float branches so that loops of them vectorise.
#pragma once

#include <bit>
#include <cstdint>

namespace fx {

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

} // namespace fx
