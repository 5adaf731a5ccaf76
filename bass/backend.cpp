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

std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Where a server's client library looked for it first.
std::string WhereLooked(Route route) {
    if (route == Route::Pulse) {
        if (std::string server = Environment("PULSE_SERVER"); !server.empty())
            return "PULSE_SERVER=" + server;
        std::string dir = Environment("PULSE_RUNTIME_PATH");
        if (dir.empty() && !Environment("XDG_RUNTIME_DIR").empty())
            dir = Environment("XDG_RUNTIME_DIR") + "/pulse";
        return dir.empty() ? std::string() : dir + "/native";
    }
    if (route == Route::PipeWire) {
        std::string remote = Environment("PIPEWIRE_REMOTE");
        if (remote.empty()) remote = "pipewire-0";
        if (remote.front() == '/') return remote;
        std::string dir = Environment("PIPEWIRE_RUNTIME_DIR");
        if (dir.empty()) dir = Environment("XDG_RUNTIME_DIR");
        return dir.empty() ? remote : dir + "/" + remote;
    }
    return {};
}

// "PulseAudio at /run/user/1000/pulse/native: Connection refused".
std::string Unanswered(const Backend& b, const std::string& why) {
    const std::string where = WhereLooked(b.route);
    return std::string(b.name) + (where.empty() ? "" : " at " + where) + ": " + why;
}

constexpr const char* kWhatToTry =
    "start a sound server (PulseAudio or PipeWire), or choose a driver with SDL_AUDIODRIVER "
    "(dummy plays nowhere, disk into a file)";

// Each backend the route lets play, in turn: attempt(backend, &noServer) is true when it
// succeeded; one whose server did not answer passes to the next, and the last one's answer
// stands. Where servers did not answer, *reason names each with its words, and the last
// one's beside them.
template <class Attempt> bool Walk(Route route, std::string* reason, Attempt attempt) {
    const std::span<const Backend> backends = BackendsOn(route);
    std::string unanswered;
    for (std::size_t i = 0; i < backends.size(); ++i) {
        bool noServer = false;
        if (attempt(backends[i], &noServer)) return true;
        if (!noServer) {
            if (!unanswered.empty())
                *reason = "no sound server answers (" + unanswered + "), and " + backends[i].name +
                          " found no output: " + *reason + "; " + kWhatToTry;
            return false;
        }
        unanswered += (unanswered.empty() ? "" : "; ") + Unanswered(backends[i], *reason);
    }
    *reason = "no sound server answers (" + unanswered + ")";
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
    std::vector<std::pair<const Backend*, std::string>> unanswered;
    for (const Backend& b : BackendsOn(route)) {
        if (b.inputs == nullptr) continue;
        bool noServer = false;
        std::string why;
        if (attempt(*b.inputs, &why, &noServer)) return true;
        if (!noServer) {
            *reason = why;
            return false;
        }
        unanswered.emplace_back(&b, std::move(why));
    }
    if (unanswered.empty()) {
        *reason = NoInputOn(SdlDriverChosen());
    } else if (unanswered.size() == 1) {
        *reason = Unanswered(*unanswered.front().first, unanswered.front().second);
    } else {
        std::string each;
        for (const auto& [backend, why] : unanswered)
            each += (each.empty() ? "" : "; ") + Unanswered(*backend, why);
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
    Walk(ChooseRoute(), reason, [&](const Backend& b, bool* noServer) {
        device = b.outputs->open(request, error, reason, noServer);
        return device != nullptr;
    });
    return device;
}

bool ListOutputs(std::string* driver, std::vector<OutputListing>* outputs, std::string* reason) {
    bool passedOn = false;
    const bool listed = Walk(ChooseRoute(), reason, [&](const Backend& b, bool* noServer) {
        const bool ok = b.outputs->list(driver, outputs, reason, noServer);
        passedOn = passedOn || *noServer;
        // None listed where the servers did not answer: nothing answers at all.
        if (ok && outputs->empty() && passedOn) {
            *reason = "the " + *driver + " driver lists none";
            return false;
        }
        return ok;
    });
    return listed;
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
