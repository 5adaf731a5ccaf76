// A recording stand-in for the output controller, linked into the window's tests in its
// place: it counts the calls the window makes and attaches "effects" by setting handles.
#pragma once

#include <cstdint>
#include <vector>

namespace standin {
extern int startCalls;
extern int stopCalls;
extern int healthCalls;
extern std::vector<int> toggled; // effect codes, in call order
extern std::vector<int> rebuilt; // directions, in call order
// While true, ToggleEffect attaches nothing (as when the library refuses an effect).
extern bool refuseAttach;
// Written to the log by StartOutput when not empty, to see that the log works from the
// start of window creation.
extern const char16_t* startLine;
void Reset();
} // namespace standin
