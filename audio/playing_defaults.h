// How the window plays, and --measure-latency and --find-minbuf with it, so that what they
// measure is what a key press meets.
#pragma once

#include "bass.h"

namespace playing {

inline constexpr DWORD kRateHz = 44100;      // the device is opened at this rate
inline constexpr DWORD kUpdatePeriodMs = 10; // a rendering pass this often
inline constexpr DWORD kBufferMarginMs = 10; // the default buffer: the device minimum and this

} // namespace playing
