// A stream's chain of effects: ordered by priority (higher first, equal priority in attach
// order). The chain owns its effects. Changes come from the control thread and processing
// from the update thread; the library serialises the two with its update lock.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "effect.h"

namespace bass {

class EffectChain {
public:
    // channels: 1 or 2; maxFrames: the longest block process() will be given.
    EffectChain(int channels, std::size_t maxFrames);

    bool empty() const { return entries_.empty(); }

    // Inserts a prepared effect under handle (non-zero). May allocate: control thread.
    void insert(std::uint32_t handle, int priority, std::unique_ptr<fx::Effect> effect);

    // Detaches the effect under handle and hands it back (nullptr when absent), so that the
    // caller can free it outside the lock.
    std::unique_ptr<fx::Effect> remove(std::uint32_t handle);

    // Clears every effect's state (a restarted stream).
    void reset() noexcept;

    // Runs frames interleaved 16-bit frames through the effects in order: to float
    // (sample / 32768), each effect in turn, back to 16 bits rounded to nearest and
    // saturated. frames: up to maxFrames. Never allocates.
    void process(std::int16_t* interleaved, std::size_t frames) noexcept;

private:
    struct Entry {
        std::uint32_t handle;
        int priority;
        std::unique_ptr<fx::Effect> effect;
    };

    int channels_;
    std::vector<Entry> entries_;
    std::vector<float> scratch_;
};

} // namespace bass
