// The library's C++ face beside bass.h: the outputs and inputs it lists, and recording from
// an input, to hear the output path from outside the stream (the monitor of the sink the
// output plays on now, or any source the server lists: a loopback cable, a microphone by the
// speaker).
//
// A recording goes through the same sound server client as the output (PulseAudio, PipeWire
// through its PulseAudio service, or PipeWire directly); an SDL driver records nothing. It
// runs on a thread of its own (the client's loop), which writes the frames and the stamps of
// their blocks into single-producer, single-consumer rings; the caller's thread reads them.
// No thread of the recording is raised to the real-time class.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace bass {

// An output as the driver lists it (BASS_GetDeviceInfo reads the library's own listing).
struct OutputListing {
    std::string name; // what the user reads (a sink's description), as --device takes it
    bool isDefault = false;
    std::string id{}; // the driver's own name for it (a sink's name); empty where not known
};

// An input as the server lists it.
struct InputListing {
    std::string id;         // the server's own name for the source, as --input takes it
    std::string name;       // its description, as a user reads it
    bool isMonitor = false; // the monitor of a sink (what that sink plays)
    bool isDefault = false;
};

// The sources of the server the environment's driver choice reaches (the same choice as the
// output's: SDL_AUDIODRIVER, else a PulseAudio server, else a PipeWire one), in the server's
// order. False with *reason when no server answers or the driver is one of SDL's. The
// library need not be open. Threads: any non-library thread.
bool ListInputs(std::vector<InputListing>* inputs, std::string* reason);

// Monotonic time in ns, the clock of CaptureStamp. Threads: any; no wait.
std::int64_t MonotonicNs() noexcept;

// A block of recorded frames as it reached the client: the frame count recorded up to and
// including it, and MonotonicNs() when it arrived.
struct CaptureStamp {
    std::uint64_t endFrame = 0;
    std::int64_t arrivedNs = 0;
};

class Capture {
public:
    virtual ~Capture() = default; // stops the recording; nothing is written after it returns

    virtual std::uint32_t rateHz() const = 0;
    // The source's own name, and whether it is the monitor of a sink.
    virtual const std::string& source() const = 0;
    virtual bool isMonitor() const = 0;
    // The source's latency as the server reports it, in ms (for a monitor, what the server
    // holds between the sink's mix and the recording): a PulseAudio server's figure for the
    // source (its latency, else the one configured); a PipeWire graph's delay for the stream
    // once it runs, 0 when the graph gives none within 200 ms.
    virtual double reportedLatencyMs() const = 0;
    // Moves up to maxFrames recorded frames (16-bit stereo, interleaved) to out, oldest
    // first; the frames read so far. Threads: the reading thread.
    virtual std::size_t read(std::int16_t* out, std::size_t maxFrames) = 0;
    // Moves up to max stamps of the blocks recorded since the last call, oldest first.
    // Threads: the reading thread.
    virtual std::size_t readStamps(CaptureStamp* out, std::size_t max) = 0;
    // Frames the server recorded that the rings had no room for (the reader was late):
    // counted, not written, so endFrame still counts them. Threads: any.
    virtual std::uint64_t droppedFrames() const = 0;
    // True once the source or the server is gone; reason then holds the driver's words.
    // Threads: any.
    virtual bool lost(std::string* reason) const = 0;
};

struct CaptureRequest {
    // A source's id (or its description, as ListInputs gives both); empty: the monitor of the
    // sink the library's output plays on now, which needs the library open on a server.
    std::string source;
    std::uint32_t rateHz = 44100;
    // About how many frames a block holds (2 ms at 44100 Hz): the shorter, the closer a
    // block's arrival is to its frames' recording. A PipeWire graph is asked no shorter a
    // cycle than our output asks (256 frames; 512 through its PulseAudio service): the whole
    // graph, the output with it, would run at that cycle.
    int blockFrames = 88;
    // How many seconds of frames the rings hold before the recording drops them.
    double ringSeconds = 10.0;
};

// Opens and starts the recording; null with *reason when the source is not there, the
// driver records nothing, or the server refuses. Threads: any non-library thread, not while
// another thread calls BASS_Init or BASS_Free.
std::unique_ptr<Capture> OpenCapture(const CaptureRequest& request, std::string* reason);

} // namespace bass
