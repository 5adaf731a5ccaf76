// The output path measured by ear rather than by report, without the window: tone bursts
// begun as a key press begins a voice (through the renderer, the library and the server)
// and heard on the output's monitor or on an input; and the shortest buffer that holds,
// found by stepping the buffer down under a held tone. Both open the library themselves and
// release it before they return. Threads: the program's main thread only (it is the one
// control thread of the voices and the library).
#pragma once

#include "listing.h"
#include "path_analysis.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace path {

using InputName = bass::InputListing;
// The inputs of the server the environment's driver reaches; false with *reason when none.
bool ListInputs(std::vector<InputName>* inputs, std::string* reason);

struct Options {
    int device = -1;             // as BASS_Init takes it (the command line's --device)
    std::optional<int> bufferMs; // the buffer length; unset: the device minimum + 10 ms
    std::string input;           // a source to hear on; empty: the output's monitor
    double stepSeconds = 3.0;    // how long each length is held (find-minbuf)
    int bursts = 20;
};

// What was played on and heard from, for both.
struct PathNames {
    std::string driver, output;
    std::string input;
    bool inputIsMonitor = true;
    double inputLatencyMs = 0; // the input's own latency as the server reports it
};

struct LatencyFigures {
    bool measured = false;
    std::string failure; // why not, in plain words
    PathNames names;
    int bufferMs = 0;
    int deviceLatencyMs = 0; // as the library reports it, as the window logs it
    int periodFrames = 0;    // what the device takes at a time: a graph's quantum, a request
    int played = 0;
    Summary heard; // of the bursts heard: delay from a burst's start to its first loud sample
    std::vector<double> delaysMs; // each burst heard, in the order played
};
LatencyFigures MeasureLatency(const Options& options);
std::string LatencyText(const LatencyFigures& figures);
std::string LatencyJson(const LatencyFigures& figures);

struct StepResult {
    int bufferMs = 0;
    double seconds = 0;
    std::uint32_t underruns = 0;
    int breaks = 0;
    bool held() const { return underruns == 0 && breaks == 0; }
};
struct MinbufFigures {
    bool measured = false;
    std::string failure;
    PathNames names;
    int startMs = 0;
    std::optional<int> shortestMs;     // the shortest length that held, confirmed
    std::optional<int> firstFailingMs; // the longest that did not; unset when the library's
                                       // own shortest held
    int libraryShortestMs = 0;
    double searchSeconds = 0;
    std::vector<StepResult> steps; // in the order they were played
};
// progress: each step as it ends (nullptr: said nowhere).
MinbufFigures FindMinbuf(const Options& options, void (*progress)(const StepResult&));
std::string MinbufText(const MinbufFigures& figures);
std::string MinbufJson(const MinbufFigures& figures);
std::string StepText(const StepResult& step);

} // namespace path
