// Which backends the environment lets play, in which order, and what the walk says when none
// of the servers answers.
#include "backend.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using bass::Route;

struct RouteCase {
    const char* sdlAudioDriver;
    Route route;
};

// SDL_AUDIODRIVER chooses as it does for SDL, in any case; the servers' names mean our own
// clients, and a name SDL knows (or does not) goes to SDL.
TEST(BackendRoute, SdlAudioDriverChoosesTheBackend) {
    const RouteCase cases[] = {
        {nullptr, Route::EachInTurn},  {"", Route::EachInTurn}, {"pulseaudio", Route::Pulse},
        {"PulseAudio", Route::Pulse},  {"pulse", Route::Pulse}, {"pipewire", Route::PipeWire},
        {"PIPEWIRE", Route::PipeWire}, {"alsa", Route::Sdl},    {"jack", Route::Sdl},
        {"disk", Route::Sdl},          {"dummy", Route::Sdl},   {"pulseaudio2", Route::Sdl},
        {"pipe", Route::Sdl},
    };
    for (const RouteCase& c : cases) {
        SCOPED_TRACE(c.sdlAudioDriver ? c.sdlAudioDriver : "unset");
        EXPECT_EQ(bass::ChooseRoute(c.sdlAudioDriver), c.route);
    }
}

// Each in turn: a PulseAudio server first (PipeWire's service answers as one), then a
// PipeWire one, then SDL, the one that records nothing. A chosen route tries its own alone.
TEST(BackendRoute, EachInTurnTriesTheServersFirstAndAChosenOneAlone) {
    std::vector<Route> order;
    for (const bass::Backend& b : bass::BackendsOn(Route::EachInTurn)) order.push_back(b.route);
    EXPECT_EQ(order, (std::vector<Route>{Route::Pulse, Route::PipeWire, Route::Sdl}));
    for (Route route : {Route::Pulse, Route::PipeWire, Route::Sdl}) {
        const auto alone = bass::BackendsOn(route);
        ASSERT_EQ(alone.size(), 1u);
        EXPECT_EQ(alone.front().route, route);
        EXPECT_NE(alone.front().outputs, nullptr);
        EXPECT_EQ(alone.front().inputs == nullptr, route == Route::Sdl);
    }
}

// No server answers: the recording's reason gives each server's own words, and the output
// goes on to SDL.
TEST(BackendRoute, WithNoServerTheRecordingSaysWhatEachServerSaid) {
    unsetenv("SDL_AUDIODRIVER");
    setenv("PULSE_SERVER", "unix:/nonexistent/klavetta-pulse", 1);
    setenv("PIPEWIRE_REMOTE", "/nonexistent/klavetta-pipewire", 1);
    std::vector<bass::InputListing> inputs;
    std::string reason;
    EXPECT_FALSE(bass::ListInputs(&inputs, &reason));
    EXPECT_EQ(reason.rfind("no sound server answers (PulseAudio at "
                           "PULSE_SERVER=unix:/nonexistent/klavetta-pulse: ",
                           0),
              0u)
        << reason;
    EXPECT_NE(reason.find("; PipeWire at /nonexistent/klavetta-pipewire: no PipeWire server "
                          "answers"),
              std::string::npos)
        << reason;
    EXPECT_NE(reason.find("): recording needs a PulseAudio or PipeWire server"), std::string::npos)
        << reason;

    bass::CaptureRequest request;
    request.source = "any";
    std::string opening;
    EXPECT_EQ(bass::OpenCapture(request, &opening), nullptr);
    EXPECT_EQ(opening, reason);

    // The outputs pass on to SDL's own order: its driver lists them, or the reason says why
    // each backend gave none.
    std::string driver;
    std::vector<bass::OutputListing> outputs;
    reason.clear();
    if (bass::ListOutputs(&driver, &outputs, &reason)) {
        EXPECT_NE(driver, "pulseaudio");
        EXPECT_NE(driver, "pipewire");
        EXPECT_FALSE(outputs.empty()) << "none listed where nothing answers is a failure";
    } else {
        // One line: each server where it was looked for, what SDL met, and what to try.
        EXPECT_EQ(reason.rfind("no sound server answers (PulseAudio at PULSE_SERVER=", 0), 0u)
            << reason;
        EXPECT_NE(reason.find("; PipeWire at /nonexistent/klavetta-pipewire: "), std::string::npos)
            << reason;
        EXPECT_NE(reason.find("), and SDL found no output: "), std::string::npos) << reason;
        EXPECT_NE(reason.find("; start a sound server"), std::string::npos) << reason;
    }
}

} // namespace
