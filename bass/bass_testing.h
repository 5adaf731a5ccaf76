// Seams for the library's own tests. Not for the program.
#pragma once

#include <cstdint>
#include <memory>

#include "bass.h"
#include "effect.h"

// What BASS_ChannelSetFX uses to make an effect of type 0..8; nullptr restores
// fx::MakeEffect. Threads: a non-library thread, while no other library call runs.
using BassEffectFactory = std::unique_ptr<fx::Effect> (*)(unsigned type);
void BassSetEffectFactoryForTesting(BassEffectFactory factory);

// Called on the device callback after every device period, once per playing stream, with
// the frames the device has taken from that stream's ring since it was created. Must not
// block or allocate. nullptr removes it. Threads: any non-library thread.
using BassConsumeObserver = void (*)(HSTREAM stream, std::uint64_t framesConsumed);
void BassSetConsumeObserverForTesting(BassConsumeObserver observer);

// Of what the server should hold of the stream, the frames it lacks once the answer the
// device is writing now is in: a server client may answer a request in part and send the
// rest with the next. 0 on a device that takes its data straight from the rings. Threads:
// a consume observer, or any non-library thread.
DWORD BassServerShortFramesForTesting();

// The device period in frames (frames the device takes per callback, as it takes them now: a
// PipeWire graph's quantum may change), 0 when the library is not initialised. Threads: any
// non-library thread.
DWORD BassDevicePeriodFramesForTesting();

// Where the library's underruns come from, and how the update thread keeps time.
struct BassStats {
    DWORD ringUnderruns = 0;          // device periods in which a stream's ring ran short
    DWORD deviceUnderflows = 0;       // times the server or driver ran dry
    double worstUpdateLatenessMs = 0; // latest start of an update pass since BASS_Init
    bool updateThreadRealtime = false;
    DWORD serverFrames = 0; // of the last stream's buffer, what the server holds (no ring)
};
// Zero when the library is not initialised. Threads: any non-library thread.
BassStats BassStatsForTesting();
