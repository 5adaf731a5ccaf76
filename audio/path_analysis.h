// What the path measurements hear in a recording: when its frames were recorded on the
// monotonic clock, where a burst begins, where a held tone breaks, and the figures a user
// reads. Pure functions of frames and stamps (16-bit stereo, interleaved); no device.
// Threads: any, on their own data.
#pragma once

#include "listing.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace path {

// A block of the recording as it reached us: the frames recorded up to and including it,
// and the monotonic time in ns it arrived.
using BlockStamp = bass::CaptureStamp;

// From frames to time. A block's last frame was recorded no later than the block arrived,
// and each frame before it one frame period earlier; a block that waited anywhere on the
// way arrives late, so of the blocks near a frame the least delayed one says best when it
// was recorded. Only blocks within windowFrames of the frame count, so that a slow drift
// between the source's clock and ours stays out of the figure.
class FrameClock {
public:
    FrameClock(double rateHz, std::uint64_t windowFrames);
    // Blocks in the order they arrived.
    void add(const BlockStamp& stamp);
    // When the frame was recorded; nullopt before any block near it has arrived.
    std::optional<std::int64_t> recordedAtNs(std::uint64_t frame) const;

private:
    double rateHz_;
    std::uint64_t windowFrames_;
    std::vector<BlockStamp> stamps_;
};

// The largest magnitude in either channel over frames [from, to).
int PeakLevel(std::span<const std::int16_t> stereo, std::size_t from, std::size_t to);

// The first frame in [from, to) where either channel reaches threshold.
std::optional<std::size_t> FirstLoudFrame(std::span<const std::int16_t> stereo, std::size_t from,
                                          std::size_t to, int threshold);

// Breaks in a held tone over frames [from, to), as a listener hears them: gaps, runs of at
// least minFrames frames where neither channel reaches threshold (a sine at peak P stays
// under P / 2 for a sixth of its period at a time, so a millisecond under it is no tone),
// and jumps, a step between neighbouring samples above maxStep (0: not looked for; an
// 880 Hz sine at 44100 Hz steps at most an eighth of its peak). What comes within
// mergeFrames of the last break is the same break.
struct BreakRule {
    int threshold = 0;
    std::size_t minFrames = 0;
    int maxStep = 0;
    std::size_t mergeFrames = 0;
};
struct Breaks {
    int count = 0;
    std::size_t longestGapFrames = 0;
};
Breaks FindBreaks(std::span<const std::int16_t> stereo, std::size_t from, std::size_t to,
                  const BreakRule& rule);

struct Summary {
    std::size_t count = 0;
    double medianMs = 0, minMs = 0, maxMs = 0;
    double spreadMs = 0; // max - min
};
// Of at least one value.
Summary Summarise(std::vector<double> valuesMs);

// A number for a JSON object: fixed with one decimal, "null" when absent.
std::string JsonNumber(std::optional<double> value);
std::string JsonInteger(std::optional<int> value);
// A JSON string literal of UTF-8 text, quotes and control characters escaped.
std::string JsonString(const std::string& text);

} // namespace path
