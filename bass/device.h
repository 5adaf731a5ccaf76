// The output device behind the library, as every backend's device is to it (backend.h): SDL2
// for every driver it knows, and two clients of our own for the sound servers: a PulseAudio
// client (device_pulse.cpp: PulseAudio itself, or PipeWire through its PulseAudio service)
// and a PipeWire client (device_pipewire.cpp).
//
// Why a client of our own for the servers: SDL 2.26 makes the server's buffer for a stream
// one device period long and refills it only once it is empty, so a late wake-up of SDL's
// thread by a few ms is heard, whatever the library's ring holds; and its PipeWire driver
// hands the graph one period per cycle whatever the cycle asks for, so a graph at another
// rate or quantum hears gaps. Our clients write from threads raised above the normal ones
// (PipeWire's data thread in the real-time class, on PulseAudio itself the client's loop
// thread at a raised nice value, and in the real-time class under two rings' length:
// device_pulse.cpp says why), ask the server for what is needed, and read the server's own
// figures for latency, underflows and loss.
//
// How the buffering is split. The buffer length is what a stream holds ahead of the sink,
// so that it is both the protection and the latency, as a player's buffer is.
// - A PulseAudio server (PulseAudio itself, or PipeWire's PulseAudio service) holds the whole
//   buffer (tlength, with the sink's latency adjusted to it, as a player asking for that
//   latency gets), asked for a device period at a time. Whatever the server holds plays
//   through a stall of our threads, and the sink's share keeps the server's own wake-ups
//   loose; a server buffer of a few ms leaves a sink rendering every millisecond, which an
//   idle virtual machine breaks.
// - The ring in front of it only takes what one update pass renders until the server has
//   room: an update period and a millisecond. The server takes from it as it plays, so a
//   key press waits for the next pass (half an update period on average) and then behind
//   the server's buffer, as a player's key press would, and the stream holds the buffer
//   plus at most one update period of rendering. At the shortest lengths the stream runs
//   short and says so: the underruns the log shows are the device's real minimum, with no
//   server buffer of our own behind them. A request the ring can answer only in part gets
//   the rest at once, when the update thread has rendered it; but a playing PulseAudio
//   server that still holds a ring's length without it gets the rest with its next request,
//   a sink's period later, and spares our threads a wake-up each (device_pulse.cpp).
// - A PipeWire graph takes one quantum per cycle from us and hands it to the sink in that
//   same cycle: nothing waits in the server, the ring holds the whole buffer, and the
//   quantum is the device's own latency. The node asks for a quantum of about one device
//   period (the next power of two of frames, since the graph rounds down to one), and a
//   longer one as the buffer grows: the largest that leaves the ring a pull, a cycle more
//   and an update pass, so that a long buffer does not hold the whole graph to a short
//   cycle.
// - Below an update period and a device period, on a PipeWire graph, the update passes come
//   as often as the ring needs (as little as 1 ms apart, in the real-time class) and the node
//   asks for a quantum short enough that one cycle's pull and 1.5 ms of passes fit in the
//   ring: 3 ms asks 64 frames, 5 ms 128. So the shortest buffer is the graph's: 3 ms (64
//   frames and the room), and minbuf 4 ms (a millisecond more for the data thread's
//   lateness). Measured on a private PipeWire with every core busy: --find-minbuf found 5 ms,
//   and a note held 6 s there broke 0 times where pw-play --latency=5ms broke once. Why the
//   passes and not the device's own callback: the effect chain is changed under the update
//   lock, which the graph's thread must never wait for.
// - Below an update period on a PulseAudio server, likewise: the ring is the buffer, the
//   passes come as often as it needs, and the server holds the buffer too. The shortest is
//   what the server grants: asked for a buffer of 0.2 ms when the stream opens, PulseAudio
//   grants 0.5 ms on a null sink, so the shortest is 3 ms (1.5 ms more for the passes) and
//   minbuf 4 ms. Measured with every core busy: a note held 6 s at 3 ms broke 0 times where
//   paplay --latency-msec=3 broke 97 times; on two cores, 121 against 818. PipeWire's
//   PulseAudio service grants nothing under two of its quanta (256 frames at 48 kHz by its
//   own configuration: 10.7 ms; asked for less it grants three), so its shortest stays an
//   update pass, 11 ms, and minbuf is 12 ms. That floor takes a quiet machine: the service
//   asks for data in whole quanta and, its cycles taking 235 frames at 44.1 kHz and its
//   requests 236, every other cycle, so that at 11 ms (1916 bytes granted) a request finds
//   9 frames left and a reply one cycle late runs dry. On two busy cores, where the service's
//   thread that asks and takes the replies waits up to 5 ms to run, a note holds from 22 ms
//   up (the default; 21 ms broke in each of three runs).
// The "device latency" the library reports is the sink's latency as the server reports it
// for the stream, or the graph's delay.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "listing.h"

namespace bass {

enum class Route; // backend.h

// Fills out with frames of 16-bit stereo. Runs on the device's own thread; never blocks,
// allocates or logs.
using MixFunction = void (*)(void* user, std::int16_t* out, int frames);
// The frames every playing stream can give now (a large number when none plays), so that a
// device free to take less than it may writes only what is there rather than silence. Runs
// on the device's own thread, like MixFunction.
using AvailableFunction = std::size_t (*)(void* user);

struct DeviceRequest {
    int number = -1; // -1 the default output, 1, 2, ... as ListOutputs gives them
    // The driver's own name of that output (a server's sink name) when it was listed: opened
    // by it, since the order may change between the listing and the opening.
    std::string id;
    std::uint32_t rateHz = 44100; // asked rate
    int periodFrames = 221;       // frames the device should take at a time
    MixFunction mix = nullptr;
    AvailableFunction available = nullptr;
    void* user = nullptr;
};

// Why a device did not open, in the drivers' terms; LibraryErrorCode gives the library's
// error code for each.
enum class DeviceError {
    NoDriver,     // the driver could not be started, or no server answered
    OpenFailed,   // the driver or server refused the device or its stream
    NoSuchDevice, // no output of that number
    BadFormat,    // the driver takes no stream at that rate
};
// The BASS_ERROR_* code BASS_ErrorGetCode reports for it. Any thread.
int LibraryErrorCode(DeviceError error);

class Device {
public:
    virtual ~Device() = default; // closes the device; mix is never called after it returns

    virtual Route route() const = 0; // the backend it belongs to
    virtual const std::string& driver() const = 0;
    virtual const std::string& name() const = 0;
    virtual std::uint32_t rateHz() const = 0;
    virtual int periodFrames() const = 0;
    // What the shortest buffer that holds needs beyond the update period and one device
    // period (see BASS_GetInfo's minbuf).
    virtual double minbufMarginMs() const = 0;
    // A device that takes from the ring as its own cycle asks, where the update passes may
    // come as often as a short buffer needs: the shortest buffer it can be fed, in ms (the
    // shortest that holds, minbuf, has minbufMarginMs more). 0 for the others: their shortest
    // is the update period and a millisecond, as the library's passes come once a period.
    virtual double shortestBufferMs() const { return 0; }
    // The most frames the device takes from the ring at a time once the buffer holdInServer
    // last named applies. Control thread.
    virtual int pullFrames() const { return periodFrames(); }

    // Starts calling mix. Control thread.
    virtual void start() = 0;
    // The delay in ms the device adds beyond what the stream holds (device.h's top), measured
    // while it plays; blocks a few hundred ms as a rule and 4 s at most (a PulseAudio sink
    // that was idle must first come down to the stream's buffer; SDL waits up to 1.5 s for
    // its callbacks), and returns soon after stop is set. The library's latency thread, after
    // start; may run beside the control thread's calls.
    virtual double measureLatencyMs(const std::atomic<bool>& stop) = 0;
    // Of a stream that holds bufferFrames ahead of the sink, what the server should hold when
    // the ring needs ringFrames to take one update pass; the device asks the server for that
    // and returns it (0: it holds nothing beyond its own period, as a sound card or a
    // PipeWire graph). The ring holds the rest, and at least ringFrames. Control thread.
    virtual int holdInServer(int /*bufferFrames*/, int /*ringFrames*/) { return 0; }
    // New frames are in the rings (an update pass, a stream that starts), for a device that
    // left a request short and waits for them. The update thread (in the real-time class) or
    // the control thread; never blocks, allocates or logs.
    // True when a request was left short and is served now: the server wants more than the
    // rings held, as after a stall, and the update thread soon renders again to catch up.
    virtual bool dataWritten() noexcept { return false; }
    // The output the stream plays on now, named as the listing names it: a server moves its
    // streams when the default output changes or the one they play on goes. Control thread.
    virtual std::string playingOn() const { return name(); }
    // The server's own name of the sink the stream plays on now (as OutputListing's id),
    // empty for a driver that is no server's (SDL's). Control thread.
    virtual std::string playingOnId() const { return {}; }
    // Underflows the server or driver counted (the ring's own shortfalls are the library's).
    virtual std::uint32_t underflows() const = 0;
    // Whether a lost device may be opened again with hope: a sound server comes back, a
    // file that could not be written or a card SDL dropped does not. Any thread.
    virtual bool comesBack() const { return false; }
    // True once the device is gone; reason then holds the driver's words. Any thread.
    virtual bool lost(std::string* reason) const = 0;
    // True while a server that took the stream plays none of it: started, and no cycle or
    // request for longer than kStallAfter (a graph with no session manager to link the
    // stream, a server that hangs). Any thread.
    virtual bool stalled() const { return false; }
};
inline constexpr std::int64_t kStallAfterNs = 1'000'000'000;

// A server client's stall watch: started by the control thread, noted by the device's own
// thread at every cycle or request (MonotonicNs, one relaxed store), asked from any thread.
class StallWatch {
public:
    void start() noexcept { startedAtNs_.store(MonotonicNs(), std::memory_order_relaxed); }
    void note(std::int64_t nowNs) noexcept { lastAtNs_.store(nowNs, std::memory_order_relaxed); }
    bool stalled() const noexcept {
        const std::int64_t started = startedAtNs_.load(std::memory_order_relaxed);
        if (started == 0) return false;
        const std::int64_t last = std::max(started, lastAtNs_.load(std::memory_order_relaxed));
        return MonotonicNs() - last > kStallAfterNs;
    }

private:
    std::atomic<std::int64_t> startedAtNs_{0};
    std::atomic<std::int64_t> lastAtNs_{0};
    static_assert(std::atomic<std::int64_t>::is_always_lock_free);
};

} // namespace bass
