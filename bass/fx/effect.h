// The one shape every effect has. The chain of a stream owns its effects and drives them
// from the library's update thread; prepare() runs before, on the thread that attaches.
//
// What every effect needs first is done here, once: prepare() holds the channel count to
// 1..kMaxChannels before the effect's own prepareFor(), and process() flushes denormals and
// scrubs the input (input_scrub.h) around the effect's own render().
#pragma once

#include <memory>

namespace fx {

inline constexpr int kMaxChannels = 2;

class Effect {
public:
    virtual ~Effect() = default;

    // Allocates everything the effect will need (delay lines sized from the parameter
    // maxima) for sampleRate Hz (8000 to 192000) and 1 or 2 interleaved channels (held to
    // that range), then resets. Threads: the attaching thread, before the effect joins a
    // chain.
    void prepare(double sampleRate, int channels);

    // Clears all state (delay lines, envelopes, LFO phases) to the start-up values.
    virtual void reset() noexcept = 0;

    // Processes frames interleaved frames in place, samples nominally in [-1, 1]. A NaN, an
    // infinity or a sample beyond 60 dB over full scale counts as silence, so that no state
    // is poisoned. Never allocates, locks, logs or throws; flushes denormals.
    void process(float* interleaved, int frames) noexcept;

    // How long the effect's sound may go on once its input stops, in seconds, when it is
    // removed from a playing stream: a reverb's tail rings out for up to this long. Effects
    // that return 0 fall silent within the chain's crossfade (an echo stops repeating).
    // Valid after prepare().
    virtual double tailSeconds() const noexcept { return 0.0; }

protected:
    // The effect's own prepare(), for the channels() prepare() has just held. Ends with
    // reset().
    virtual void prepareFor(double sampleRate) = 0;
    // The effect's own process(): every sample is finite and within 60 dB over full scale,
    // and denormals flush to zero for the length of the call.
    virtual void render(float* interleaved, int frames) noexcept = 0;

    // Interleaved channels, 1 or 2, as prepare() held them.
    int channels() const noexcept { return channels_; }

private:
    int channels_ = 2;
};

// A new effect of type 0..8 (the library's numbering) with its documented defaults, not
// yet prepared; nullptr for a type that has no effect.
std::unique_ptr<Effect> MakeEffect(unsigned type);

} // namespace fx
