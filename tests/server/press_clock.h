// When a mouse press reached the X server: XInput2's raw button events on the root window
// carry the server's own time (CLOCK_MONOTONIC in ms), whoever sent the press and whichever
// window gets it. xdotool takes 10 to 20 ms to start and connect here, so the time it was
// started at is no press time.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

struct _XDisplay;

namespace server {

class PressClock {
public:
    using Clock = std::chrono::steady_clock;
    // Listens on that display; nullptr with the reason when it has no XInput2.
    static std::unique_ptr<PressClock> Start(const std::string& display, std::string* why);
    ~PressClock();
    // Forgets the presses heard so far.
    void Clear();
    // The next button press the server handles, on the steady clock (to the ms, plus half a
    // ms for the server's truncation); nullopt if none comes by the timeout.
    std::optional<Clock::time_point> NextPress(std::chrono::milliseconds timeout);

private:
    PressClock() = default;
    _XDisplay* display_ = nullptr;
    int opcode_ = 0;
};

} // namespace server
