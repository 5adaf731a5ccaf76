// The delay a device holds data before playing it, estimated from the time stamps of its
// callbacks. Pure arithmetic, so that it can be tested on made-up stamps.
#pragma once

#include <cstdint>
#include <vector>

namespace bass {

struct CallbackStamp {
    double seconds;       // when the callback ran, from any fixed origin
    std::uint64_t frames; // frames the device had taken once this callback returned
};

// A device that holds data before playing it takes that much at once when it starts, then
// keeps pace with its own clock: frames taken = rate * time since the first callback +
// backlog. The rate is the median slope over spans of a sixth of the stamps, so that a
// device running a little slow or fast does not bias the figure and a stall touches only the
// few spans around it; the backlog is the largest excess over that line, since a callback
// can only come late (a busy machine), never early. Returns the backlog in frames, or -1
// with fewer than 8 stamps or no time between them.
double EstimateBacklogFrames(const std::vector<CallbackStamp>& stamps);

} // namespace bass
