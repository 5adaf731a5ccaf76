// The window's title, as the window sets it and as the tests and benchmarks find the window
// by it. No Qt: anything may read it.
#pragma once

inline constexpr char kWindowTitle[] = "Klavetta (based on Unseen BASS DLL)";
