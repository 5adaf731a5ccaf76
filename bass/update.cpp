// The update thread: keeps the rings of the playing streams topped up, one pass every
// update period, and serves the play requests of BASS_ChannelPlay.
#include "library.h"
#include "realtime.h"

#include <algorithm>
#include <cstring>

namespace bass {
namespace {

constexpr int kUpdateThreadPriority = 3; // under the device thread's
constexpr auto kCatchUpGap = std::chrono::milliseconds(1);

// Fills the free part of the ring: the proc's data, then the chain, then the conversion to
// the device format.
void TopUp(Stream& s) {
    const std::size_t freeFrames = s.ring.freeFrames();
    if (freeFrames == 0) return;
    const std::size_t sourceFrames =
        std::min(s.converter.sourceFramesFor(freeFrames), s.maxSourceFrames);
    if (sourceFrames == 0) return;
    const DWORD bytes = static_cast<DWORD>(sourceFrames * s.channels * sizeof(std::int16_t));
    DWORD written = s.proc(s.handle, s.sourceBlock.data(), bytes, s.user);
    written = std::min(written, bytes);
    std::memset(reinterpret_cast<std::uint8_t*>(s.sourceBlock.data()) + written, 0,
                bytes - written);
    s.chain.process(s.sourceBlock.data(), sourceFrames);
    const std::size_t frames =
        s.converter.convert(s.sourceBlock.data(), sourceFrames, s.deviceBlock.data(), freeFrames);
    s.ring.write(s.deviceBlock.data(), frames);
}

void ServePlayRequest(Stream& s) {
    if (s.restartRequest) {
        s.ring.clear();
        s.converter.reset();
        s.chain.reset();
    }
    TopUp(s);
    s.toppedUp = true;
    s.playRequest = false;
    s.restartRequest = false;
}

Clock::duration UpdatePeriod() {
    return std::chrono::milliseconds(gUpdatePeriodMs.load(std::memory_order_relaxed));
}

} // namespace

thread_local bool tOnUpdateThread = false;
std::atomic<std::int64_t> gWorstLateNs{0};
static_assert(std::atomic<std::int64_t>::is_always_lock_free);

void RaiseUpdateThread(Library& lib) {
    lib.updateThreadId.wait(0);
    gUpdateThreadClass.store(
        static_cast<int>(RaiseThread(lib.updateThreadId.load(), kUpdateThreadPriority)));
    lib.updateThreadRaised.store(true);
    lib.updateThreadRaised.notify_one();
}

void UpdateLoop(Library& lib) {
    gWorstLateNs.store(0);
    tOnUpdateThread = true;
    // The control thread puts this thread in the real-time class before it renders.
    lib.updateThreadId.store(ThisThread());
    lib.updateThreadId.notify_one();
    lib.updateThreadRaised.wait(false);
    std::unique_lock lock(lib.updateMutex);
    Clock::time_point next = Clock::now() + UpdatePeriod();
    for (;;) {
        lib.wake.wait_until(lock, next, [&] { return lib.stopping || !lib.requests.empty(); });
        if (lib.stopping) break;
        if (!lib.requests.empty()) {
            for (Stream* s : lib.requests) ServePlayRequest(*s);
            lib.requests.clear();
            lib.served.notify_all();
        }
        if (Clock::now() < next) continue;
        if (const auto late = (Clock::now() - next).count(); late > gWorstLateNs.load())
            gWorstLateNs.store(late);
        for (const auto& s : lib.streams) {
            if (s->toppedUp) TopUp(*s);
        }
        if (lib.device->dataWritten()) {
            // The server's buffer ran low (a stall): passes a millisecond apart refill it, as
            // a player refills it from its file, until the server asks no more than the rings
            // hold; topping up only the ring each period would take a second to catch up, and
            // every hiccup meanwhile would be heard.
            next = Clock::now() + kCatchUpGap;
            continue;
        }
        Clock::duration gap = UpdatePeriod();
        for (const auto& s : lib.streams)
            if (s->toppedUp) gap = std::min(gap, s->longestPassGap);
        next += gap;
        // After a pass that overran (a slow stream callback) or a stall, the next one waits a
        // whole period from now: no burst of passes, and the control thread gets the lock.
        if (const Clock::time_point after = Clock::now(); next < after) next = after + gap;
    }
}

} // namespace bass
