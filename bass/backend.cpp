// The list of backends, and the one walk of it that every operation makes (backend.h).
#include "backend.h"

#include "bass.h"
#include "library.h"

#include <cstdlib>
#include <ctime>
#include <strings.h>
#include <utility>

namespace bass {
namespace {

constexpr const char* kPulseNames[] = {"pulseaudio", "pulse", nullptr};
constexpr const char* kPipeWireNames[] = {"pipewire", nullptr};

// In the order they are tried: a PulseAudio server answers on most desktops (PipeWire's
// PulseAudio service among them), then a PipeWire one, then SDL's own order of drivers.
const Backend kBackends[] = {
    {Route::Pulse, "PulseAudio", kPulseNames, &kPulseOutputs, &kPulseInputs},
    {Route::PipeWire, "PipeWire", kPipeWireNames, &kPipeWireOutputs, &kPipeWireInputs},
    {Route::Sdl, "SDL", nullptr, &kSdlOutputs, nullptr},
};

// Each backend the route lets play, in turn: attempt(backend, &noServer) is true when it
// succeeded; one whose server did not answer passes to the next, and the last one's answer
// stands.
template <class Attempt> bool Walk(Route route, Attempt attempt) {
    const std::span<const Backend> backends = BackendsOn(route);
    for (std::size_t i = 0; i < backends.size(); ++i) {
        bool noServer = false;
        if (attempt(backends[i], &noServer)) return true;
        if (!noServer || i + 1 == backends.size()) return false;
    }
    return false;
}

std::string RecordingNeeds() {
    std::string servers;
    for (const Backend& b : kBackends) {
        if (b.inputs == nullptr) continue;
        if (!servers.empty()) servers += " or ";
        servers += b.name;
    }
    return "recording needs a " + servers + " server";
}

std::string NoInputOn(const std::string& driver) {
    return "the " + driver + " driver records from no input: " + RecordingNeeds();
}

std::string SdlDriverChosen() {
    const char* wanted = std::getenv("SDL_AUDIODRIVER");
    return wanted ? wanted : "";
}

// Walk for inputs: only the backends that record are tried. When none of several answers,
// the reason names each one's words.
template <class Attempt> bool WalkInputs(Route route, std::string* reason, Attempt attempt) {
    std::vector<std::pair<const char*, std::string>> unanswered;
    for (const Backend& b : BackendsOn(route)) {
        if (b.inputs == nullptr) continue;
        bool noServer = false;
        std::string why;
        if (attempt(*b.inputs, &why, &noServer)) return true;
        if (!noServer) {
            *reason = why;
            return false;
        }
        unanswered.emplace_back(b.name, std::move(why));
    }
    if (unanswered.empty()) {
        *reason = NoInputOn(SdlDriverChosen());
    } else if (unanswered.size() == 1) {
        *reason = unanswered.front().second;
    } else {
        std::string each;
        for (const auto& [name, why] : unanswered)
            each += (each.empty() ? "" : "; ") + std::string(name) + ": " + why;
        *reason = "no sound server answers (" + each + "): " + RecordingNeeds();
    }
    return false;
}

bool RequestMakesSense(const CaptureRequest& request, std::string* reason) {
    if (request.rateHz < 1000 || request.rateHz > 384000) {
        *reason = "no recording at " + std::to_string(request.rateHz) + " Hz";
        return false;
    }
    if (request.blockFrames < 1 || !(request.ringSeconds > 0) ||
        request.ringSeconds * request.rateHz > 1e9) {
        *reason = "a recording needs blocks of a frame or more and rings of some length";
        return false;
    }
    return true;
}

} // namespace

// SDL_AUDIODRIVER chooses as it does for SDL; a backend's own names mean our own clients.
Route ChooseRoute(const char* wanted) {
    if (wanted == nullptr || *wanted == '\0') return Route::EachInTurn;
    Route anyOther = Route::EachInTurn;
    for (const Backend& b : kBackends) {
        if (b.chosenBy == nullptr) anyOther = b.route;
        for (const char* const* name = b.chosenBy; name && *name; ++name)
            if (strcasecmp(wanted, *name) == 0) return b.route;
    }
    return anyOther;
}

Route ChooseRoute() {
    return ChooseRoute(std::getenv("SDL_AUDIODRIVER"));
}

std::span<const Backend> BackendsOn(Route route) {
    for (const Backend& b : kBackends)
        if (b.route == route) return {&b, 1};
    return kBackends;
}

int LibraryErrorCode(DeviceError error) {
    switch (error) {
    case DeviceError::NoDriver:
    case DeviceError::OpenFailed:
        return BASS_ERROR_DRIVER;
    case DeviceError::NoSuchDevice:
        return BASS_ERROR_DEVICE;
    case DeviceError::BadFormat:
        return BASS_ERROR_PARAM;
    }
    return BASS_ERROR_DRIVER;
}

std::unique_ptr<Device> OpenOutput(const DeviceRequest& request, DeviceError* error,
                                   std::string* reason) {
    std::unique_ptr<Device> device;
    Walk(ChooseRoute(), [&](const Backend& b, bool* noServer) {
        device = b.outputs->open(request, error, reason, noServer);
        return device != nullptr;
    });
    return device;
}

bool ListOutputs(std::string* driver, std::vector<OutputListing>* outputs, std::string* reason) {
    return Walk(ChooseRoute(), [&](const Backend& b, bool* noServer) {
        return b.outputs->list(driver, outputs, reason, noServer);
    });
}

bool ListInputs(std::vector<InputListing>* inputs, std::string* reason) {
    return WalkInputs(ChooseRoute(), reason,
                      [&](const Inputs& in, std::string* why, bool* noServer) {
                          return in.list(inputs, why, noServer);
                      });
}

std::unique_ptr<Capture> OpenCapture(const CaptureRequest& request, std::string* reason) {
    if (!RequestMakesSense(request, reason)) return nullptr;
    Route playing = Route::EachInTurn;
    std::string driver, sinkId;
    const bool libraryOpen = CurrentOutput(&playing, &driver, &sinkId);
    // The output's own server, when it plays on one; else the environment's choice.
    const Inputs* own = libraryOpen ? BackendsOn(playing).front().inputs : nullptr;
    if (request.source.empty()) {
        if (!libraryOpen) {
            *reason = "recording what the output plays needs the output open (BASS_Init)";
            return nullptr;
        }
        if (own == nullptr || sinkId.empty()) {
            *reason = NoInputOn(driver);
            return nullptr;
        }
    }
    const std::string monitorOf = request.source.empty() ? sinkId : std::string();
    if (own) {
        bool noServer = false;
        return own->open(request, monitorOf, reason, &noServer);
    }
    std::unique_ptr<Capture> capture;
    WalkInputs(ChooseRoute(), reason, [&](const Inputs& in, std::string* why, bool* noServer) {
        capture = in.open(request, monitorOf, why, noServer);
        return capture != nullptr;
    });
    return capture;
}

std::int64_t MonotonicNs() noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

} // namespace bass
