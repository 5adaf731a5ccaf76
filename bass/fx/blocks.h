// Interleaved audio cut into blocks no longer than an effect's inner loops take.
#pragma once

#include <algorithm>

namespace fx {

// Calls block(start, n) over frames interleaved frames of channels samples each, in order,
// with n never above maxFrames: for effects whose inner loops use scratch of a fixed size or
// must not read back further than their shortest delay. A maxFrames below 1 counts as 1.
template <typename Block>
inline void ForEachBlock(float* interleaved, int frames, int channels, int maxFrames,
                         Block&& block) noexcept {
    const int most = std::max(maxFrames, 1);
    for (int done = 0; done < frames;) {
        const int n = std::min(most, frames - done);
        block(interleaved + done * channels, n);
        done += n;
    }
}

} // namespace fx
