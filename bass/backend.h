// The backends the library plays and records through, as one list: our own PulseAudio client
// (device_pulse.cpp, capture_pulse.cpp: PulseAudio itself, or PipeWire through its PulseAudio
// service), our own PipeWire client (device_pipewire.cpp, capture_pipewire.cpp), and SDL2 for
// every other driver (device_sdl.cpp: outputs only). Each backend is one record of what it
// does with each kind of stream; every operation walks the same list (backend.cpp).
//
// Unless SDL_AUDIODRIVER chooses one backend, they are tried in the list's order, and the
// first whose server answers is the one: a failure after a server answered is final.
//
// Threads: the control thread and the library's reopening thread (opening and listing wait
// on a server, up to a few seconds); the records are constant.
#pragma once

#include "device.h"
#include "listing.h"

#include <memory>
#include <span>
#include <string>
#include <vector>

namespace bass {

// Which backends may play: one alone, as SDL_AUDIODRIVER names it, or each in turn.
enum class Route { Pulse, PipeWire, Sdl, EachInTurn };

// What a backend does with outputs. noServer: the server did not answer (the walk may go on
// to the next backend); otherwise any failure is final. Null results come with *reason.
struct Outputs {
    std::unique_ptr<Device> (*open)(const DeviceRequest& request, DeviceError* error,
                                    std::string* reason, bool* noServer);
    // The outputs in the order open numbers them, and the driver they play through.
    bool (*list)(std::string* driver, std::vector<OutputListing>* outputs, std::string* reason,
                 bool* noServer);
};
// And with inputs: monitorOf, a sink's name, records that sink's monitor (request.source is
// then unused); empty, the source request.source names.
struct Inputs {
    std::unique_ptr<Capture> (*open)(const CaptureRequest& request, const std::string& monitorOf,
                                     std::string* reason, bool* noServer);
    bool (*list)(std::vector<InputListing>* inputs, std::string* reason, bool* noServer);
};

struct Backend {
    Route route;      // the route that chooses it alone
    const char* name; // as a reason names it
    // The SDL_AUDIODRIVER values (any case) that choose it alone, null-terminated; null: any
    // name no other backend takes.
    const char* const* chosenBy;
    const Outputs* outputs;
    const Inputs* inputs; // null: it records nothing
};

// Each backend's records, in its own files.
extern const Outputs kPulseOutputs, kPipeWireOutputs, kSdlOutputs;
extern const Inputs kPulseInputs, kPipeWireInputs;

// The route a value of SDL_AUDIODRIVER chooses (null or empty: each in turn). Any thread.
Route ChooseRoute(const char* sdlAudioDriver);
// The one the environment chooses now. Any thread.
Route ChooseRoute();
// The backends a route lets play, in the order they are tried; the one that a device's
// route() names is BackendsOn(route).front(). Any thread.
std::span<const Backend> BackendsOn(Route route);

// Opens the device the request names on the backends the environment chooses; null with
// *error set to why and *reason to the driver's words.
std::unique_ptr<Device> OpenOutput(const DeviceRequest& request, DeviceError* error,
                                   std::string* reason);
// The outputs of the backend that answers, in the order OpenOutput numbers them.
bool ListOutputs(std::string* driver, std::vector<OutputListing>* outputs, std::string* reason);

// A server client, of either kind of stream: made for the request, it connects (false when
// no server answers: *noServer), then does its one thing (then(client)). Null when either
// failed, with *reason.
template <class Client, class Request, class Then>
std::unique_ptr<Client> ConnectThen(const Request& request, std::string* reason, bool* noServer,
                                    Then then) {
    auto client = std::make_unique<Client>(request);
    *noServer = !client->connect(reason);
    if (*noServer || !then(*client)) return nullptr;
    return client;
}

// The records of a server client: Client(request) has connect(reason), open(..., reason) and
// list(listings, reason), and Client::kDriver names the driver its outputs play through.
template <class Client> constexpr Outputs ServerOutputs() {
    return Outputs{[](const DeviceRequest& request, DeviceError* error, std::string* reason,
                      bool* noServer) -> std::unique_ptr<Device> {
                       auto client = ConnectThen<Client>(request, reason, noServer, [&](Client& c) {
                           return c.open(error, reason);
                       });
                       if (*noServer) *error = DeviceError::NoDriver;
                       return client;
                   },
                   [](std::string* driver, std::vector<OutputListing>* outputs, std::string* reason,
                      bool* noServer) {
                       *driver = Client::kDriver;
                       return ConnectThen<Client>(
                                  DeviceRequest{}, reason, noServer,
                                  [&](Client& c) { return c.list(outputs, reason); }) != nullptr;
                   }};
}
template <class Client> constexpr Inputs ServerInputs() {
    return Inputs{[](const CaptureRequest& request, const std::string& monitorOf,
                     std::string* reason, bool* noServer) -> std::unique_ptr<Capture> {
                      return ConnectThen<Client>(request, reason, noServer, [&](Client& c) {
                          return c.open(monitorOf, reason);
                      });
                  },
                  [](std::vector<InputListing>* inputs, std::string* reason, bool* noServer) {
                      CaptureRequest listing;
                      listing.ringSeconds = 0.01; // records nothing
                      return ConnectThen<Client>(listing, reason, noServer, [&](Client& c) {
                                 return c.list(inputs, reason);
                             }) != nullptr;
                  }};
}

} // namespace bass
