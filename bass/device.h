// The output device behind the library: SDL2 for every driver it knows, and our own
// PulseAudio client for the sound servers (PulseAudio itself, and PipeWire through its
// PulseAudio service).
//
// Why a client of our own for the servers: SDL 2.26 makes the server's buffer for a stream
// one device period long and refills it only once it is empty, so a late wake-up of SDL's
// thread by a few ms is heard, whatever the library's ring holds; and its PipeWire driver
// hands the graph one period per cycle whatever the cycle asks for, so a graph at another
// rate or quantum hears gaps. Our clients write from threads in the real-time class, ask
// the server for what is needed, and read the server's own figures for latency, underflows
// and loss.
//
// How the buffering is split:
// - the stream's ring holds the buffer length; the update thread tops it up every update
//   period, so it never holds less than buffer - update period - (update thread lateness),
//   and the device takes a period from it whenever one has played. The shortest buffer that
//   holds is the update period + one device period + that lateness, which the real-time
//   class keeps to a millisecond or two;
// - a PulseAudio server holds six periods more for the stream (30 ms, refilled a period at
//   a time): a machine stalls now and then for 20 ms and more (a virtual machine whose idle
//   cores are slow to wake, whatever runs in the real-time class), and only what the server
//   already holds plays through that, so it holds as much as a player that keeps the whole
//   default buffer in the server;
// - a PipeWire graph holds one quantum (PipeWire's own data thread asks us for each cycle).
// What the server holds is the reported latency (the server's own figures), so a key press
// is heard within buffer length + update period + latency.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace bass {

// Fills out with frames of 16-bit stereo. Runs on the device's own thread; never blocks,
// allocates or logs.
using MixFunction = void (*)(void* user, std::int16_t* out, int frames);
// The frames every playing stream can give now (a large number when none plays), so that a
// device free to take less than it may writes only what is there rather than silence. Runs
// on the device's own thread, like MixFunction.
using AvailableFunction = std::size_t (*)(void* user);

struct DeviceRequest {
    int number = -1;              // -1 the default output, 1, 2, ... as ListDevices gives them
    std::uint32_t rateHz = 44100; // asked rate
    int periodFrames = 221;       // frames the device should take at a time
    MixFunction mix = nullptr;
    AvailableFunction available = nullptr;
    void* user = nullptr;
};

struct DeviceListing {
    std::string name;
    bool isDefault = false;
};

class Device {
public:
    virtual ~Device() = default; // closes the device; mix is never called after it returns

    virtual const std::string& driver() const = 0;
    virtual const std::string& name() const = 0;
    virtual std::uint32_t rateHz() const = 0;
    virtual int periodFrames() const = 0;
    // What the shortest buffer that holds needs beyond the update period and one device
    // period (see BASS_GetInfo's minbuf).
    virtual double minbufMarginMs() const = 0;

    // Starts calling mix. Control thread.
    virtual void start() = 0;
    // The delay in ms from data leaving mix to it being played, measured over about 0.3 s
    // of playing (blocks that long). Control thread, after start.
    virtual double measureLatencyMs() = 0;
    // Underflows the server or driver counted (the ring's own shortfalls are the library's).
    virtual std::uint32_t underflows() const = 0;
    // True once the device is gone; reason then holds the driver's words. Any thread.
    virtual bool lost(std::string* reason) const = 0;
};

// Opens the device the request names on the driver the environment chooses
// (SDL_AUDIODRIVER: "pulseaudio" and "pipewire" are our own clients, any other name SDL's
// driver; unset: a PulseAudio server when one answers, else a PipeWire one, else SDL's own
// order).
// On failure returns null with *error set to a library error code and *reason to the
// driver's words.
std::unique_ptr<Device> OpenDevice(const DeviceRequest& request, int* error, std::string* reason);

// The output devices of that same driver, in the order OpenDevice numbers them.
bool ListDevices(std::string* driver, std::vector<DeviceListing>* devices, std::string* reason);

// The SDL side of the same two (device_sdl.cpp) and the server side (device_pulse.cpp).
std::unique_ptr<Device> OpenSdlDevice(const DeviceRequest& request, int* error,
                                      std::string* reason);
bool ListSdlDevices(std::string* driver, std::vector<DeviceListing>* devices, std::string* reason);
// connectOnly: the server did not answer (null returned, *reason says why), so the caller may
// try another driver; otherwise the server answered and any failure is final.
std::unique_ptr<Device> OpenPulseDevice(const DeviceRequest& request, int* error,
                                        std::string* reason, bool* noServer);
bool ListPulseDevices(std::vector<DeviceListing>* devices, std::string* reason, bool* noServer);
// And a PipeWire client of our own (device_pipewire.cpp), the same way.
std::unique_ptr<Device> OpenPipeWireDevice(const DeviceRequest& request, int* error,
                                           std::string* reason, bool* noServer);
bool ListPipeWireDevices(std::vector<DeviceListing>* devices, std::string* reason, bool* noServer);

// What the two server clients share: a client connects (false when no server answers), then
// opens its stream or lists the server's sinks; any failure after the server answered is
// final. Client has connect(reason), openStream(error, reason), listSinks(devices, reason).
template <class Client>
std::unique_ptr<Device> OpenThroughServer(const DeviceRequest& request, int* error,
                                          std::string* reason, bool* noServer) {
    auto client = std::make_unique<Client>(request);
    *noServer = !client->connect(reason);
    if (*noServer) {
        *error = 1;
        return nullptr;
    }
    if (!client->openStream(error, reason)) return nullptr;
    return client;
}
template <class Client>
bool ListThroughServer(std::vector<DeviceListing>* devices, std::string* reason, bool* noServer) {
    Client client(DeviceRequest{});
    *noServer = !client.connect(reason);
    return !*noServer && client.listSinks(devices, reason);
}

// Puts the calling thread in the real-time class (SCHED_FIFO at priority, else through
// rtkit), falling back to the highest nice value allowed. Returns what it got.
enum class ThreadClass { Realtime, RaisedNice, Normal };
ThreadClass RaiseThisThread(int priority);
// What the update thread got, for the log. Any thread.
extern std::atomic<int> gUpdateThreadClass;

} // namespace bass
