// Turns a stream's own frames (1 or 2 channels at its own rate) into the device's format:
// stereo at the device rate. A mono frame plays on both channels; a different rate is
// converted by linear interpolation. At equal rates the samples pass through unchanged.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bass {

class FormatConverter {
public:
    // Rates in Hz, 1 or more; sourceChannels 1 or 2.
    FormatConverter(std::uint32_t sourceRateHz, int sourceChannels, std::uint32_t deviceRateHz);

    // Source frames to convert so that at most deviceFrames frames come out.
    std::size_t sourceFramesFor(std::size_t deviceFrames) const;

    // Converts sourceFrames frames into out (stereo, room for outCapacity frames); returns
    // the frames written. Keeps the interpolation state for the next block.
    std::size_t convert(const std::int16_t* source, std::size_t sourceFrames, std::int16_t* out,
                        std::size_t outCapacity) noexcept;

    // Back to the start-up state (a restarted stream).
    void reset() noexcept;

private:
    int channels_;
    bool sameRate_;
    double step_;     // source frames per device frame
    double position_; // of the next output frame, in source frames after previous_
    std::int16_t previous_[2];
};

} // namespace bass
