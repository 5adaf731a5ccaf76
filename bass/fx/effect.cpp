/*
 * Runs the shared steps around an effect's own prepareFor() and render().
 */
#include "effect.h"

#include "denormal_guard.h"
#include "input_scrub.h"

#include <algorithm>

namespace fx {

void Effect::prepare(double sampleRate, int channels) {
    channels_ = std::clamp(channels, 1, kMaxChannels);
    prepareFor(sampleRate);
}

void Effect::process(float* interleaved, int frames) noexcept {
    DenormalGuard guard;
    // Counts samples, not frames: 480 stereo frames make 960.
    ScrubInput(interleaved, frames * channels_);
    render(interleaved, frames);
}

} // namespace fx
