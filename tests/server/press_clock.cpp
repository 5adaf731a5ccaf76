/*
 * Times mouse presses by turning the server's raw button events into points on the steady clock.
 * Start opens a connection of its own and selects the events, Clear drops what is queued, and
 * NextPress takes events off the same queue until a press or the deadline. The destructor closes
 * the connection, also when Start gives up half way.
 */
#include "press_clock.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>

#include <cstdint>
#include <ctime>

namespace server {

std::unique_ptr<PressClock> PressClock::Start(const std::string& display, std::string* why) {
    auto clock = std::unique_ptr<PressClock>(new PressClock);
    clock->display_ = XOpenDisplay(display.c_str());
    if (!clock->display_) {
        *why = "cannot open the display " + display;
        return nullptr;
    }
    int event = 0, error = 0;
    int major = 2, minor = 0;
    // The server assigns the opcode at run time; NextPress needs it to tell XInput events from
    // other extensions' generic ones.
    if (!XQueryExtension(clock->display_, "XInputExtension", &clock->opcode_, &event, &error) ||
        XIQueryVersion(clock->display_, &major, &minor) != Success) {
        *why = "the display has no XInput2";
        return nullptr;
    }
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawButtonPress);
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    XISelectEvents(clock->display_, DefaultRootWindow(clock->display_), &mask, 1);
    // Without this round trip the selection could still sit in Xlib's buffer while a press goes by
    // unheard.
    XSync(clock->display_, False);
    return clock;
}

PressClock::~PressClock() {
    if (display_) XCloseDisplay(display_);
}

void PressClock::Clear() {
    // Brings in the presses the server has already sent, so that the loop drops them too.
    XSync(display_, False);
    while (XPending(display_)) {
        XEvent e;
        XNextEvent(display_, &e);
        if (e.xcookie.type == GenericEvent && XGetEventData(display_, &e.xcookie))
            XFreeEventData(display_, &e.xcookie);
    }
}

std::optional<PressClock::Clock::time_point>
PressClock::NextPress(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        // Xlib may hold events already read while the socket is quiet, so its queue is asked
        // before the poll.
        if (!XPending(display_)) {
            pollfd p{ConnectionNumber(display_), POLLIN, 0};
            ::poll(&p, 1, 5);
            continue;
        }
        XEvent e;
        XNextEvent(display_, &e);
        if (e.xcookie.type != GenericEvent || e.xcookie.extension != opcode_ ||
            !XGetEventData(display_, &e.xcookie))
            continue;
        const bool press = e.xcookie.evtype == XI_RawButtonPress;
        const auto serverMs =
            static_cast<std::uint32_t>(static_cast<const XIRawEvent*>(e.xcookie.data)->time);
        XFreeEventData(display_, &e.xcookie);
        if (!press) continue;
        // The server's ms wrap at 2^32, as ours do taken the same way.
        const auto now = Clock::now();
        const auto nowMs = static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
        // Unsigned, so a wrap in between does no harm: serverMs 4294967290 and nowMs 4 give 10.
        const std::uint32_t agoMs = nowMs - serverMs;
        return now - std::chrono::milliseconds(agoMs) + std::chrono::microseconds(500);
    }
    return std::nullopt;
}

} // namespace server
