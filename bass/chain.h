// A stream's chain of effects: ordered by priority (higher first, equal priority in attach
// order). The chain owns its effects. Changes come from the control thread and processing
// from the update thread; the library serialises the two with its update lock.
//
// Switching an effect on or off a playing stream crossfades between the sound without it and
// the sound with it, so that nothing clicks. An effect attached while the stream plays gets
// its input faded in (so that its delayed copies start as smoothly as its first output),
// and the dry sound fades out as the effect's output starts: a look-ahead or a reverb's
// first reflection comes late, and until then the dry sound plays on. A removed effect fades out;
// one with a tail (a reverb) stops taking input and rings out instead, beside the dry sound. Until
// that ends the effect stays in the chain, without a handle, and collect() hands it back for
// freeing.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "effect.h"

namespace bass {

class EffectChain {
public:
    // The crossfade lasts 8 ms, whatever the rate.
    static constexpr double kFadeMs = 8.0;
    // An attached effect whose output is still silent after this long fades in anyway; on a
    // silent stream it fades in after kFadeMs of silence in and out.
    static constexpr double kMaxWaitMs = 100.0;

    // sampleRate: the stream's rate in Hz; channels: 1 or 2; maxFrames: the longest block
    // process() will be given. Allocates.
    EffectChain(double sampleRate, int channels, std::size_t maxFrames);

    // True when no effect runs, not even one fading out.
    bool empty() const;

    // Inserts a prepared effect under handle (non-zero). On a chain that is running it fades
    // in. May allocate: control thread.
    void insert(std::uint32_t handle, int priority, std::unique_ptr<fx::Effect> effect);

    // The same in two steps, so that nothing allocates under the update lock: storage for the
    // entries and one more, made outside it (allocates; control thread)...
    struct Spare;
    Spare spareForInsert() const;
    // ...then, under it, the insertion, which moves the entries into that storage when their
    // own is full; the old storage comes back in spare, to be freed outside. Never allocates.
    void insert(std::uint32_t handle, int priority, std::unique_ptr<fx::Effect> effect,
                Spare& spare) noexcept;
    // The number of entries, fading ones included (control thread).
    std::size_t size() const noexcept { return entries_.size(); }

    // Detaches the effect under handle: its handle is gone at once, its sound fades out (or
    // rings out) over the next blocks. False when no effect has that handle. Never allocates.
    bool remove(std::uint32_t handle) noexcept;

    // Hands back the removed effects that have fallen silent, so that the caller can free them
    // outside the lock. Control thread; the returned vector is its only allocation (should
    // that fail, they wait for the next call).
    std::vector<std::unique_ptr<fx::Effect>> collect() noexcept;
    // The same into storage reserved beforehand (size() is always enough), as many as it has
    // room for. Never allocates: under the update lock.
    void collect(std::vector<std::unique_ptr<fx::Effect>>& into) noexcept;

    // Clears every effect's state (a restarted stream): fades end, removed effects fall silent.
    void reset() noexcept;

    // Runs frames interleaved 16-bit frames through the effects in order: to float
    // (sample / 32768), each effect in turn, back to 16 bits rounded to nearest and
    // saturated. frames: up to maxFrames. Never allocates.
    void process(std::int16_t* interleaved, std::size_t frames) noexcept;

private:
    enum class Phase {
        On,        // processes in place
        Starting,  // its input fades in; once its output starts, the dry sound fades out
        FadingOut, // output crossfades wet -> dry
        Releasing, // a tail effect: its input fades out while the dry sound fades in
        Ringing,   // a tail effect on silence, its tail added to the dry sound
        Closing,   // the tail, past its time, fades out
        Done,      // silent: waits for collect()
    };

    struct Entry {
        std::uint32_t handle; // 0 once removed
        int priority;
        std::unique_ptr<fx::Effect> effect;
        Phase phase = Phase::On;
        int fade = 0;   // position in the fade table, 0 (dry) to fadeFrames_ (wet); -1 while
                        // a starting effect's output has not begun
        int inFade = 0; // the same for a starting effect's input
        std::int64_t frames = 0;      // frames spent starting or ringing
        std::int64_t quietFrames = 0; // silent frames in a row (starting: in and out)
        std::int64_t tailFrames = 0;  // the longest the tail may ring
    };

public:
    struct Spare {
        std::vector<Entry> entries;
    };

private:
    void run(Entry& e, float* io, int frames) noexcept;
    int runSegment(Entry& e, float* io, int frames) noexcept;

    double sampleRate_;
    int channels_;
    int fadeFrames_;
    std::int64_t maxWaitFrames_;
    bool running_ = false;        // processed since construction or the last reset
    std::vector<float> fadeGain_; // raised cosine, fadeFrames_ + 1 values from 0 to 1
    std::vector<Entry> entries_;
    std::vector<float> scratch_;
    std::vector<float> dry_;
};

} // namespace bass
