// The device callback: mixes the rings of the streams on the play list, and the control
// thread's side of swapping that list (library.h says who may touch what).
#include "library.h"

#include <algorithm>

namespace bass {
namespace {

// Frames mixed per step (a stack buffer).
constexpr int kMixFrames = 256;

// Control thread: returns once Mix can no longer hold anything it read before this call.
// A device that is gone may stop in the middle of nothing, never inside Mix.
void WaitForCallbackExit(Library& lib) {
    const std::uint64_t epoch = lib.mixEpoch.load();
    if (epoch % 2 == 0) return;
    while (lib.mixEpoch.load() == epoch) std::this_thread::yield();
}

} // namespace

std::atomic<BassConsumeObserver> gConsumeObserver{nullptr};
static_assert(std::atomic<BassConsumeObserver>::is_always_lock_free);

// Device callback

void Mix(void* user, std::int16_t* out, int frames) {
    Library& lib = *static_cast<Library*>(user);
    lib.mixEpoch.fetch_add(1); // odd: in a call
    const PlayList* list = lib.playList.load();
    bool ranDry = false;
    std::int32_t mix[kMixFrames * 2];
    for (int done = 0; done < frames;) {
        const int run = std::min(kMixFrames, frames - done);
        std::fill_n(mix, run * 2, 0);
        if (list != nullptr) {
            for (Stream* s : *list) {
                const std::size_t got = s->ring.mixInto(mix, static_cast<std::size_t>(run));
                if (got < static_cast<std::size_t>(run) &&
                    !s->retired.load(std::memory_order_relaxed))
                    ranDry = true;
                s->framesConsumed.store(s->framesConsumed.load(std::memory_order_relaxed) + got,
                                        std::memory_order_relaxed);
            }
        }
        for (int i = 0; i < run * 2; ++i) {
            out[done * 2 + i] = static_cast<std::int16_t>(std::clamp(mix[i], -32768, 32767));
        }
        done += run;
    }
    if (ranDry) lib.underruns.fetch_add(1, std::memory_order_relaxed);

    if (BassConsumeObserver observer = gConsumeObserver.load(); observer && list) {
        for (const Stream* s : *list) {
            observer(s->handle, s->framesConsumed.load(std::memory_order_relaxed));
        }
    }
    lib.mixEpoch.fetch_add(1); // even: out
}

// Between a stream's free and its successor's start (a buffer step), only the freed ring's
// frames are there: the device writes those and no silence after them, so that what the
// server holds carries the sound over to the new stream.
std::size_t Available(void* user) {
    Library& lib = *static_cast<Library*>(user);
    lib.mixEpoch.fetch_add(1); // odd: in a call, as for Mix
    std::size_t frames = static_cast<std::size_t>(-1);
    std::size_t retiredFrames = 0;
    bool live = false, retired = false;
    if (const PlayList* list = lib.playList.load()) {
        for (const Stream* s : *list) {
            if (s->retired.load(std::memory_order_relaxed)) {
                retired = true;
                retiredFrames = std::max(retiredFrames, s->ring.readableFrames());
            } else {
                live = true;
                frames = std::min(frames, s->ring.readableFrames());
            }
        }
    }
    lib.mixEpoch.fetch_add(1);
    return !live && retired ? retiredFrames : frames;
}

void ChangePlayList(Library& lib, Stream* add, Stream* remove) {
    auto next = std::make_unique<PlayList>();
    if (const PlayList* current = lib.playList.load()) *next = *current;
    if (remove) next->erase(std::remove(next->begin(), next->end(), remove), next->end());
    std::vector<std::unique_ptr<Stream>> done;
    if (add) {
        for (auto& r : lib.retiring)
            next->erase(std::remove(next->begin(), next->end(), r.get()), next->end());
        done.swap(lib.retiring);
        next->push_back(add);
    }
    const PlayList* old = lib.playList.exchange(next.release());
    if (add) lib.device->dataWritten();
    WaitForCallbackExit(lib);
    delete old;
} // the retired streams go here, once the device is out of them

} // namespace bass
