// Which driver plays, and the scheduling class of the threads that feed it.
#include "device.h"

#include "bass.h"
#include "sdl_library.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sched.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace bass {

// SDL_AUDIODRIVER chooses as it does for SDL; "pulseaudio" and "pipewire" mean our own
// clients.
DriverRoute ChooseRoute() {
    const char* wanted = std::getenv("SDL_AUDIODRIVER");
    if (wanted == nullptr || *wanted == '\0') return DriverRoute::ServersThenSdl;
    if (strcasecmp(wanted, "pulseaudio") == 0 || strcasecmp(wanted, "pulse") == 0)
        return DriverRoute::Pulse;
    if (strcasecmp(wanted, "pipewire") == 0) return DriverRoute::PipeWire;
    return DriverRoute::Sdl;
}

std::atomic<int> gUpdateThreadClass{-1};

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

ThreadClass RaiseThread(pid_t thread, int priority) {
    // SCHED_RESET_ON_FORK: a child of that thread starts in the normal class.
    sched_param param{};
    param.sched_priority = priority;
    if (sched_setscheduler(thread, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0)
        return ThreadClass::Realtime;
    // Without the privilege, rtkit hands out the real-time class over D-Bus (SDL asks it,
    // for any thread of this process).
    const SdlLibrary* sdl = Sdl();
    if (sdl &&
        sdl->SDL_LinuxSetThreadPriorityAndPolicy(thread, SDL_THREAD_PRIORITY_TIME_CRITICAL,
                                                 SCHED_RR) == 0 &&
        (sched_getscheduler(thread) & ~SCHED_RESET_ON_FORK) != SCHED_OTHER)
        return ThreadClass::Realtime;
    // Refused: the most the limits allow of a raised nice value.
    return RaiseNice(thread);
}

ThreadClass RaiseNice(pid_t thread) {
    for (int nice = -11; nice < 0; ++nice) {
        if (setpriority(PRIO_PROCESS, static_cast<id_t>(thread), nice) == 0)
            return ThreadClass::RaisedNice;
    }
    return ThreadClass::Normal;
}

std::int64_t MonotonicNs() noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

pid_t ThisThread() noexcept {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

bool InRealtimeClass(pid_t thread) {
    const int policy = sched_getscheduler(thread);
    return policy >= 0 && (policy & ~SCHED_RESET_ON_FORK) != SCHED_OTHER;
}

} // namespace bass
