// What the library's parts keep for its own tests, which bass_testing.h hands out.
#pragma once

#include "bass_testing.h"

#include <atomic>
#include <cstdint>

namespace bass {

// Called by Mix after every device period (mix.cpp).
extern std::atomic<BassConsumeObserver> gConsumeObserver;
// The latest the update thread has started a pass since BASS_Init (update.cpp).
extern std::atomic<std::int64_t> gWorstLateNs;
// Of what the server should hold, the frames it lacks once the device's answer now being
// written is in (a request answered in part, the rest going with the next). Written by a
// server client's thread before it mixes (device_pulse.cpp); 0 for other devices.
extern std::atomic<std::uint32_t> gServerShortFrames;
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

} // namespace bass
