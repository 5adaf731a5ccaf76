// Which driver plays.
#include "device.h"

#include "bass.h"

#include <cstdlib>
#include <ctime>
#include <strings.h>

namespace bass {

// SDL_AUDIODRIVER chooses as it does for SDL; "pulseaudio" and "pipewire" mean our own
// clients.
DriverRoute ChooseRoute() {
    // Read afresh on each call, so a listing and a later opening agree as long as the variable
    // stays the same between them.
    const char* wanted = std::getenv("SDL_AUDIODRIVER");
    if (wanted == nullptr || *wanted == '\0') return DriverRoute::ServersThenSdl;
    if (strcasecmp(wanted, "pulseaudio") == 0 || strcasecmp(wanted, "pulse") == 0)
        return DriverRoute::Pulse;
    if (strcasecmp(wanted, "pipewire") == 0) return DriverRoute::PipeWire;
    // Any other name lands here, a misspelt one too: "pulsaudio" goes to SDL, not to the servers.
    return DriverRoute::Sdl;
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
    // Reached by a value outside the enumerators. With no default label in the switch, a compiler
    // can still warn when a new DeviceError has no case.
    return BASS_ERROR_DRIVER;
}

// Falls through to the next driver when no server answered and the route is ServersThenSdl. A
// server that answers but refuses ends the search with null and its own error, so a missing sink
// is not hidden by another driver's default output.
std::unique_ptr<Device> OpenDevice(const DeviceRequest& request, DeviceError* error,
                                   std::string* reason) {
    const DriverRoute route = ChooseRoute();
    bool noServer = false;
    if (route == DriverRoute::Pulse || route == DriverRoute::ServersThenSdl) {
        auto device = OpenPulseDevice(request, error, reason, &noServer);
        if (device || route == DriverRoute::Pulse || !noServer) return device;
    }
    if (route == DriverRoute::PipeWire || route == DriverRoute::ServersThenSdl) {
        auto device = OpenPipeWireDevice(request, error, reason, &noServer);
        if (device || route == DriverRoute::PipeWire || !noServer) return device;
    }
    return OpenSdlDevice(request, error, reason);
}

// Follows OpenDevice's order, so that the numbers listed belong to the driver that will open them.
// *driver is set before each server is tried: after a failure it names the one that failed.
bool ListDevices(std::string* driver, std::vector<DeviceListing>* devices, std::string* reason) {
    const DriverRoute route = ChooseRoute();
    bool noServer = false;
    if (route == DriverRoute::Pulse || route == DriverRoute::ServersThenSdl) {
        *driver = "pulseaudio";
        if (ListPulseDevices(devices, reason, &noServer)) return true;
        if (route == DriverRoute::Pulse || !noServer) return false;
    }
    if (route == DriverRoute::PipeWire || route == DriverRoute::ServersThenSdl) {
        *driver = "pipewire";
        if (ListPipeWireDevices(devices, reason, &noServer)) return true;
        if (route == DriverRoute::PipeWire || !noServer) return false;
    }
    return ListSdlDevices(driver, devices, reason);
}

std::atomic<std::uint32_t> gServerShortFrames{0};

std::int64_t MonotonicNs() noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The LL makes the product 64-bit: 2 s and 5 ns give 2000000005. The clock's start is
    // arbitrary, so differences are what count.
    return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

} // namespace bass
