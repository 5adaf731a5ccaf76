/*
 * Turns arrival stamps and interleaved stereo samples into times, levels, breaks and printable
 * figures. FrameClock gathers stamps and searches them when asked for a frame's time, while the
 * rest keeps no state between calls. The scans share one measure of loudness, the louder channel
 * of a frame, and cut their upper bound to the recording's end, so an empty or reversed range
 * finds nothing.
 */
#include "path_analysis.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace path {

FrameClock::FrameClock(double rateHz, std::uint64_t windowFrames)
    : rateHz_(rateHz), windowFrames_(windowFrames) {}

void FrameClock::add(const BlockStamp& stamp) {
    stamps_.push_back(stamp);
}

std::optional<std::int64_t> FrameClock::recordedAtNs(std::uint64_t frame) const {
    // Unsigned arithmetic would wrap for a frame nearer the start than the window, so the lower
    // bound stops at 0.
    const std::uint64_t lowest = frame > windowFrames_ ? frame - windowFrames_ : 0;
    const std::uint64_t highest = frame + windowFrames_;
    // The binary search needs stamps in ascending endFrame; add() appends without sorting, so the
    // caller's order matters.
    const auto first =
        std::lower_bound(stamps_.begin(), stamps_.end(), lowest,
                         [](const BlockStamp& s, std::uint64_t f) { return s.endFrame < f; });
    double best = std::numeric_limits<double>::infinity();
    for (auto s = first; s != stamps_.end() && s->endFrame <= highest; ++s) {
        const double framesAfter = static_cast<double>(s->endFrame) - static_cast<double>(frame);
        // At 44100 Hz, a block that arrived at 50 ms and ends 441 frames after this one puts it at
        // 40 ms. For a block that ended earlier framesAfter is negative, which moves the estimate
        // later.
        best = std::min(best, static_cast<double>(s->arrivedNs) - framesAfter * 1e9 / rateHz_);
    }
    if (!std::isfinite(best)) return std::nullopt;
    return static_cast<std::int64_t>(std::llround(best));
}

namespace {

// Widened to int, so -32768 gives 32768.
int FrameMagnitude(std::span<const std::int16_t> stereo, std::size_t frame) {
    return std::max(std::abs(int(stereo[2 * frame])), std::abs(int(stereo[2 * frame + 1])));
}

std::size_t Clip(std::span<const std::int16_t> stereo, std::size_t to) {
    return std::min(to, stereo.size() / 2);
}

} // namespace

int PeakLevel(std::span<const std::int16_t> stereo, std::size_t from, std::size_t to) {
    int peak = 0;
    for (std::size_t f = from, end = Clip(stereo, to); f < end; ++f)
        peak = std::max(peak, FrameMagnitude(stereo, f));
    return peak;
}

std::optional<std::size_t> FirstLoudFrame(std::span<const std::int16_t> stereo, std::size_t from,
                                          std::size_t to, int threshold) {
    for (std::size_t f = from, end = Clip(stereo, to); f < end; ++f)
        if (FrameMagnitude(stereo, f) >= threshold) return f;
    return std::nullopt;
}

Breaks FindBreaks(std::span<const std::int16_t> stereo, std::size_t from, std::size_t to,
                  const BreakRule& rule) {
    Breaks breaks;
    std::optional<std::size_t> last; // where the last break was heard
    // A merged break still moves last, so a chain counts once however long it grows: with
    // mergeFrames 882, breaks at 1000, 1800 and 2600 are one.
    const auto brokeAt = [&](std::size_t frame) {
        if (!last || frame - *last > rule.mergeFrames) ++breaks.count;
        last = frame;
    };
    std::size_t run = 0;
    const std::size_t end = Clip(stereo, to);
    for (std::size_t f = from; f < end; ++f) {
        if (rule.maxStep > 0 && f > from) {
            for (int c = 0; c < 2; ++c)
                if (std::abs(int(stereo[2 * f + c]) - int(stereo[2 * (f - 1) + c])) >
                    rule.maxStep) {
                    brokeAt(f);
                    break;
                }
        }
        if (FrameMagnitude(stereo, f) < rule.threshold) {
            // Equality counts a gap once, as it reaches minFrames; later frames only lengthen
            // longestGapFrames.
            if (++run == rule.minFrames) brokeAt(f);
            breaks.longestGapFrames = run >= rule.minFrames ? std::max(breaks.longestGapFrames, run)
                                                            : breaks.longestGapFrames;
        } else {
            run = 0;
        }
    }
    return breaks;
}

Summary Summarise(std::vector<double> valuesMs) {
    Summary s;
    s.count = valuesMs.size();
    if (valuesMs.empty()) return s;
    std::sort(valuesMs.begin(), valuesMs.end());
    const std::size_t n = valuesMs.size();
    // Relies on the sort above: 1, 2, 4, 10 gives (2 + 4) / 2 = 3.
    s.medianMs = n % 2 ? valuesMs[n / 2] : (valuesMs[n / 2 - 1] + valuesMs[n / 2]) / 2;
    s.minMs = valuesMs.front();
    s.maxMs = valuesMs.back();
    s.spreadMs = s.maxMs - s.minMs;
    return s;
}

std::string JsonNumber(std::optional<double> value) {
    // JSON has no form for infinity or NaN.
    if (!value || !std::isfinite(*value)) return "null";
    char text[48];
    std::snprintf(text, sizeof text, "%.1f", *value);
    return text;
}

std::string JsonInteger(std::optional<int> value) {
    return value ? std::to_string(*value) : "null";
}

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass for control
        // characters.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

} // namespace path
