#include "converter.h"

#include <algorithm>
#include <cmath>

namespace bass {

FormatConverter::FormatConverter(std::uint32_t sourceRateHz, int sourceChannels,
                                 std::uint32_t deviceRateHz)
    : channels_(sourceChannels), sameRate_(sourceRateHz == deviceRateHz),
      step_(static_cast<double>(sourceRateHz) / deviceRateHz) {
    reset();
}

void FormatConverter::reset() noexcept {
    position_ = 0.0;
    previous_[0] = previous_[1] = 0;
}

std::size_t FormatConverter::sourceFramesFor(std::size_t deviceFrames) const {
    if (sameRate_) return deviceFrames;
    // Output frames sit at position_ + k * step_ while below the frames given, so
    // floor(position_ + n * step_) source frames yield at most n of them.
    return static_cast<std::size_t>(std::floor(position_ + deviceFrames * step_));
}

std::size_t FormatConverter::convert(const std::int16_t* source, std::size_t sourceFrames,
                                     std::int16_t* out, std::size_t outCapacity) noexcept {
    if (sourceFrames == 0) return 0;
    const int right = channels_ - 1; // index of the right sample in a source frame
    if (sameRate_) {
        const std::size_t frames = std::min(sourceFrames, outCapacity);
        for (std::size_t i = 0; i < frames; ++i) {
            out[2 * i] = source[channels_ * i];
            out[2 * i + 1] = source[channels_ * i + right];
        }
        return frames;
    }
    // Source frame j is previous_ for j == 0, else source[j - 1].
    auto sampleAt = [&](std::size_t j, int side) -> double {
        if (j == 0) return previous_[side];
        return source[channels_ * (j - 1) + (side == 0 ? 0 : right)];
    };
    const double end = static_cast<double>(sourceFrames);
    double p = position_;
    std::size_t written = 0;
    while (p < end && written < outCapacity) {
        const std::size_t j = static_cast<std::size_t>(p);
        const double frac = p - static_cast<double>(j);
        for (int side = 0; side < 2; ++side) {
            const double a = sampleAt(j, side);
            const double b = sampleAt(j + 1, side);
            out[2 * written + side] = static_cast<std::int16_t>(std::lrint(a + (b - a) * frac));
        }
        ++written;
        p += step_;
    }
    previous_[0] = source[channels_ * (sourceFrames - 1)];
    previous_[1] = source[channels_ * (sourceFrames - 1) + right];
    position_ = std::max(0.0, p - end);
    return written;
}

} // namespace bass
