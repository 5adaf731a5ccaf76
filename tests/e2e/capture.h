// The e2e harness's names for the listening kit's capture reader (tests/listen): a capture of
// the program's output is 16-bit stereo little-endian frames at 44100 Hz, as SDL's disk
// driver writes them. Measurements are the kit's: call them as listening::FrequencyHz and so on.
#pragma once

#include "listen.h"

#include <cstdint>
#include <span>

namespace e2e {

inline constexpr int kRateHz = listening::kCaptureRateHz;
inline constexpr int kBytesPerFrame = listening::kCaptureBytesPerFrame;

using listening::Capture;
using listening::LoadCapture;
using Channel = std::span<const std::int16_t>;

} // namespace e2e
