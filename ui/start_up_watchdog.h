// The start-up watchdog: a termination signal that comes while the window is being made
// still ends the program, whatever blocking call the user-interface thread is in.
#pragma once

// While one lives, a termination signal also interrupts whatever blocking call this
// thread is in (opening a device can block for good, on a FIFO with no reader): the
// signal is sent to this thread again and again, without SA_RESTART, until the object
// goes. Create it on the user-interface thread before the window, and end it once the
// window has opened the output.
class InterruptibleStartUp {
public:
    InterruptibleStartUp();
    ~InterruptibleStartUp();
    InterruptibleStartUp(const InterruptibleStartUp&) = delete;
    InterruptibleStartUp& operator=(const InterruptibleStartUp&) = delete;
};
