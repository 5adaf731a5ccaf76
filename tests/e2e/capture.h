// The e2e harness's names for the listening kit's capture reader (tests/listen): a capture of
// the program's output is 16-bit stereo little-endian frames at 44100 Hz, as SDL's disk
// driver writes them. Measurements are the kit's: call them as listen::FrequencyHz and so on.
#pragma once

#include "listen.h"

#include <cstdint>
#include <span>

namespace e2e {

inline constexpr int kRateHz = listen::kCaptureRateHz;
inline constexpr int kBytesPerFrame = listen::kCaptureBytesPerFrame;

using listen::Capture;
using listen::LoadCapture;
using Channel = std::span<const std::int16_t>;

// For callers not yet on the kit's names.
inline int PeakAbs(Channel x, std::size_t from, std::size_t to) {
    return static_cast<int>(listen::Peak(x, from, to));
}
using listen::SpectralPeaksHz;

} // namespace e2e
