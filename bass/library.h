// What the library's parts share: a stream, the open library, and who may touch what.
//
// Three kinds of thread meet here:
// - the control thread (whoever calls the public functions in bass.cpp; one at a time,
//   serialised by the API lock);
// - the update thread (update.cpp), which wakes every update period, calls each playing
//   stream's proc, runs its effect chain and writes the result into the stream's ring. It
//   holds Library::updateMutex for the whole of every pass, so a control-thread change to the
//   stream list or to a chain simply takes that lock and waits for the pass to end. It asks
//   for the real-time class: a ring topped up late is heard.
//   So that it never waits for a thread of the normal class, the lock inherits priority and
//   the control thread allocates before it takes it: inside, only moves into storage made
//   ready beforehand;
// - the device's thread, which runs Mix (mix.cpp). Mix takes no lock of ours and never
//   allocates: it reads the rings (single producer, single consumer) of the streams on an
//   immutable play list. The control thread replaces that list with an atomic exchange and
//   frees the old one only once Mix is out of any call that could still see it (mixEpoch is
//   odd while a call is in progress).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bass.h"
#include "chain.h"
#include "converter.h"
#include "device.h"
#include "pi_mutex.h"
#include "ring.h"
#include "test_seams.h"

namespace bass {

using Clock = std::chrono::steady_clock;

struct Stream {
    Stream(HSTREAM h, DWORD rateHz, int chans, STREAMPROC* p, void* u, std::size_t ringFrames,
           DWORD deviceRateHz)
        : handle(h), rateHz(rateHz), channels(chans), proc(p), user(u), ring(ringFrames),
          converter(rateHz, chans, deviceRateHz),
          maxSourceFrames(converter.sourceFramesFor(ringFrames) + 2),
          chain(rateHz, chans, maxSourceFrames),
          sourceBlock(maxSourceFrames * static_cast<std::size_t>(chans)),
          deviceBlock(ringFrames * FrameRing::kChannels) {}

    const HSTREAM handle;
    const DWORD rateHz;
    const int channels;
    STREAMPROC* const proc;
    void* const user;

    FrameRing ring;
    // The longest the update thread may wait between two passes for this ring to last: set
    // when the device holds nothing of the stream in front of it and the ring is shorter than
    // an update period, a device period and a millisecond (bass.cpp). Control thread, before
    // the stream is on the update thread's list.
    Clock::duration longestPassGap = Clock::duration::max();
    FormatConverter converter; // update thread
    const std::size_t maxSourceFrames;
    EffectChain chain; // changed and run under updateMutex
    std::vector<std::int16_t> sourceBlock;
    std::vector<std::int16_t> deviceBlock;

    // Under updateMutex.
    bool toppedUp = false;    // the update thread keeps the ring full
    bool playRequest = false; // BASS_ChannelPlay waits for the update thread to pre-fill
    bool restartRequest = false;

    // Control thread only.
    bool onPlayList = false;

    // Set once the stream is freed while playing: the device plays out what its ring holds
    // until the next stream starts, so that a rebuild leaves no silence; its shortfalls are
    // no underruns.
    std::atomic<bool> retired{false};

    // Written by the device callback only.
    std::atomic<std::uint64_t> framesConsumed{0};
};

using PlayList = std::vector<Stream*>;

struct Library {
    std::unique_ptr<Device> device; // replaced under updateMutex (the update thread calls it)
    DeviceRequest request;          // what opened it, to open it again once it is lost
    DWORD rateHz = 0;
    double minbufMarginMs = 0;
    DWORD initFlags = 0;
    // The ring and the server's share of the last stream's buffer (device.h), to ask the
    // same of a device opened again. Control thread.
    int bufferFrames = 0;
    int serverFrames = 0;

    // The device latency, measured on a thread of its own while the device plays, so that
    // BASS_Init does not wait for it. Pending until measured.
    std::atomic<DWORD> latencyMs{0};
    std::atomic<bool> latencyPending{false};
    std::atomic<bool> stopLatency{false};
    std::thread latencyThread;

    // A lost device is opened again on a thread of its own (opening waits on a server, up to
    // a few seconds, which the control thread must not), and the control thread installs it
    // at its next call. Neither thread is of the real-time class.
    std::mutex reopenMutex;
    std::condition_variable reopenWake;
    bool reopenWanted = false;        // under reopenMutex
    bool stopReopening = false;       // under reopenMutex
    std::unique_ptr<Device> reopened; // under reopenMutex: opened, not yet installed
    std::thread reopenThread;

    PiMutex updateMutex;              // held by the control thread only for moves, never allocating
    std::condition_variable_any wake; // to the update thread: a request, or stop
    std::condition_variable_any served; // from the update thread: play requests done
    bool stopping = false;              // under updateMutex
    std::vector<Stream*> requests;      // under updateMutex
    // Owned streams. Changed under both gApiMutex and updateMutex; read under either.
    std::vector<std::unique_ptr<Stream>> streams;
    // Freed streams whose rings the device still plays out (control thread only).
    std::vector<std::unique_ptr<Stream>> retiring;
    std::thread updateThread;
    // The update thread's id once it runs, and the word that it may render (RaiseUpdateThread).
    std::atomic<pid_t> updateThreadId{0};
    std::atomic<bool> updateThreadRaised{false};

    // Shared with Mix.
    std::atomic<const PlayList*> playList{nullptr};
    std::atomic<std::uint64_t> mixEpoch{0};
    std::atomic<DWORD> underruns{0};
};
static_assert(std::atomic<const PlayList*>::is_always_lock_free);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic<DWORD>::is_always_lock_free);

// Of the open library, the device's route (backend.h) and driver and the server's name of the
// sink it plays on now (empty for a driver that is no server's); false when the library is not
// open. Any non-library thread: it takes the API lock.
bool CurrentOutput(Route* route, std::string* driver, std::string* sinkId);

// The update period in ms (5..100), as BASS_SetConfig left it. Any thread.
extern std::atomic<int> gUpdatePeriodMs;

// Device callback (mix.cpp). Mix and Available run on the device's thread only.
void Mix(void* user, std::int16_t* out, int frames);
std::size_t Available(void* user);
// Control thread: puts a copy of the play list with `add` added or `remove` taken out in
// place of the current one, and frees the old list once Mix is out of it. A stream that
// starts ends the play-out of the retired ones. Throws std::bad_alloc.
void ChangePlayList(Library& lib, Stream* add, Stream* remove);

// Update thread (update.cpp): runs until lib.stopping is set under lib.updateMutex.
void UpdateLoop(Library& lib);
// Control thread, right after starting UpdateLoop: puts the update thread in the real-time
// class (rtkit may take a D-Bus round trip) and lets it render.
void RaiseUpdateThread(Library& lib);
// True on the update thread: a stream callback that calls back into the library is refused
// instead of waiting for the lock its own pass holds.
extern thread_local bool tOnUpdateThread;

} // namespace bass
