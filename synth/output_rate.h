// The one way the output rate reaches the renderer. The renderer reads it once for each
// voice that sounds in a call, when it computes that voice's step.
#pragma once

#include <cstdint>

// Publishes the device's output rate in Hz (must not be 0 while a stream plays).
// Threads: any; the renderer sees it from its next sounding voice on.
void SetOutputRate(std::uint32_t rateHz) noexcept;

// The rate the renderer will use next, 44100 until first set. Threads: any.
std::uint32_t OutputRate() noexcept;

// Where the renderer takes the rate from. nullptr restores the published value above.
// For tests that change the rate between two voices of one call. Threads: not while a
// render runs.
using OutputRateSource = std::uint32_t (*)() noexcept;
void SetOutputRateSource(OutputRateSource source) noexcept;
