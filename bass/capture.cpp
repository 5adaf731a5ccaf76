// Recording from a server's source (capture.h): which server, which source, and the rings
// both clients record into.
#include "capture.h"

#include "capture_client.h"
#include "device.h"
#include "library.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace bass {
namespace {

// A block may come shorter than asked (a server splits what it holds), so the stamps get
// room for blocks of a quarter of it.
constexpr std::size_t kStampsPerBlock = 4;

std::string NoInputOn(const std::string& driver) {
    return "the " + driver +
           " driver records from no input: recording needs a PulseAudio or PipeWire server";
}

std::string SdlDriverChosen() {
    const char* wanted = std::getenv("SDL_AUDIODRIVER");
    // Building a std::string from a null pointer is undefined, so an unset variable becomes an
    // empty string here.
    return wanted ? wanted : "";
}

// Of two servers tried in turn, neither answered.
std::string NoServer(const std::string& pulse, const std::string& pipeWire) {
    return "no sound server answers (PulseAudio: " + pulse + "; PipeWire: " + pipeWire +
           "): recording needs a PulseAudio or PipeWire server";
}

bool RequestMakesSense(const CaptureRequest& request, std::string* reason) {
    if (request.rateHz < 1000 || request.rateHz > 384000) {
        *reason = "no recording at " + std::to_string(request.rateHz) + " Hz";
        return false;
    }
    // Written as !(x > 0) so that a NaN length is refused too, which x <= 0 would let through. The
    // product is the ring's size in frames: 10 s at 44100 Hz gives 441000, while at 384000 Hz the
    // limit of 1e9 is met at about 2604 s. It also keeps the constructor's lround within a 32-bit
    // long.
    if (request.blockFrames < 1 || !(request.ringSeconds > 0) ||
        request.ringSeconds * request.rateHz > 1e9) {
        *reason = "a recording needs blocks of a frame or more and rings of some length";
        return false;
    }
    return true;
}

} // namespace

// stamps_ is sized from frames_, so frames_ must stay declared before it in the class. For 10 s at
// 44100 Hz and blocks of 88, a capacity of 441000 frames gives 441000 * 4 / 88 + 64 = 20109
// stamps. The 64 leaves room when the ring is very short or the blocks are long.
CaptureRings::CaptureRings(const CaptureRequest& request)
    : rateHz_(request.rateHz),
      frames_(std::max<std::size_t>(
          1, static_cast<std::size_t>(std::lround(request.ringSeconds * request.rateHz)))),
      stamps_(frames_.capacityFrames() * kStampsPerBlock /
                  static_cast<std::size_t>(std::max(1, request.blockFrames)) +
              64) {}

std::size_t CaptureRings::read(std::int16_t* out, std::size_t maxFrames) {
    return frames_.read(out, maxFrames);
}

std::size_t CaptureRings::readStamps(CaptureStamp* out, std::size_t max) {
    return stamps_.pop(out, max);
}

std::uint64_t CaptureRings::droppedFrames() const {
    return dropped_.load(std::memory_order_relaxed);
}

bool CaptureRings::lost(std::string* reason) const {
    // Pairs with the release store in markLost: a reader that sees true also sees the whole of
    // lostReason_.
    if (!lost_.load(std::memory_order_acquire)) return false;
    if (reason) *reason = lostReason_;
    return true;
}

void CaptureRings::record(const std::int16_t* frames, std::size_t count) noexcept {
    const std::size_t written = frames_.write(frames, count);
    if (written < count) dropped_.fetch_add(count - written, std::memory_order_relaxed);
    // Adds the full count, not what was written: a block of 88 with room for 50 drops 38 and still
    // moves the position by 88, which keeps later stamps true to time.
    recordedFrames_ += count;
}

void CaptureRings::stamp(std::int64_t arrivedNs) noexcept {
    // Without new frames a stamp would repeat the previous endFrame with a later arrival time.
    if (recordedFrames_ == stampedFrames_) return;
    // A stamp that finds no room is left out: the next one's count still covers its frames.
    if (stamps_.push(CaptureStamp{recordedFrames_, arrivedNs})) stampedFrames_ = recordedFrames_;
}

void CaptureRings::markLost(const char* why) noexcept {
    if (lost_.load(std::memory_order_relaxed)) return;
    // Cuts a longer text to 255 characters and ends it with a null; the text must be complete
    // before lost_ is set.
    std::snprintf(lostReason_, sizeof lostReason_, "%s", why);
    lost_.store(true, std::memory_order_release);
}

bool CaptureRings::takeInput(const std::vector<InputListing>& inputs, const std::string& name,
                             std::string* reason) {
    // The whole list is searched by id before any description is looked at, so a description that
    // equals another source's id cannot win. Among equal descriptions the first listed is taken.
    auto input = std::find_if(inputs.begin(), inputs.end(),
                              [&](const InputListing& i) { return i.id == name; });
    if (input == inputs.end())
        input = std::find_if(inputs.begin(), inputs.end(),
                             [&](const InputListing& i) { return i.name == name; });
    if (input == inputs.end()) {
        *reason = "no input is named \"" + name + "\" (klavetta --list-inputs shows the names)";
        return false;
    }
    // Keeps the id even when the description matched, because the clients open the source by
    // source_.
    source_ = input->id;
    isMonitor_ = input->isMonitor;
    return true;
}

bool ListInputs(std::vector<InputListing>* inputs, std::string* reason) {
    const DriverRoute route = ChooseRoute();
    if (route == DriverRoute::Sdl) {
        *reason = NoInputOn(SdlDriverChosen());
        return false;
    }
    bool noServer = false;
    std::string pulseReason;
    if (route == DriverRoute::Pulse || route == DriverRoute::ServersThenSdl) {
        if (ListPulseInputs(inputs, &pulseReason, &noServer)) return true;
        // Under ServersThenSdl, PipeWire is tried just when no PulseAudio server answered; a
        // server that answered and then failed ends the search with its own reason.
        if (route == DriverRoute::Pulse || !noServer) {
            *reason = pulseReason;
            return false;
        }
    }
    if (ListPipeWireInputs(inputs, reason, &noServer)) return true;
    // *reason holds PipeWire's words at this point and is wrapped together with PulseAudio's.
    if (route == DriverRoute::ServersThenSdl && noServer) *reason = NoServer(pulseReason, *reason);
    return false;
}

std::unique_ptr<Capture> OpenCapture(const CaptureRequest& request, std::string* reason) {
    if (!RequestMakesSense(request, reason)) return nullptr;
    std::string driver, sinkId;
    const bool libraryOpen = CurrentOutput(&driver, &sinkId);
    const bool onServer = driver == "pulseaudio" || driver == "pipewire";
    if (request.source.empty()) {
        if (!libraryOpen) {
            *reason = "recording what the output plays needs the output open (BASS_Init)";
            return nullptr;
        }
        if (!onServer || sinkId.empty()) {
            *reason = NoInputOn(driver);
            return nullptr;
        }
    }
    // When the source is empty, the checks above have made sure sinkId is not, so an empty
    // monitorOf always means a named source.
    const std::string monitorOf = request.source.empty() ? sinkId : std::string();
    bool noServer = false;
    // The output's own server, when it plays on one; else the environment's choice.
    if (libraryOpen && onServer) {
        // No other server is tried after a failure here, so noServer goes unread.
        return driver == "pulseaudio" ? OpenPulseCapture(request, monitorOf, reason, &noServer)
                                      : OpenPipeWireCapture(request, monitorOf, reason, &noServer);
    }
    // Reached with a named source alone: an empty one has either failed above or been opened on
    // the output's server.
    const DriverRoute route = ChooseRoute();
    if (route == DriverRoute::Sdl) {
        *reason = NoInputOn(SdlDriverChosen());
        return nullptr;
    }
    std::string pulseReason;
    if (route == DriverRoute::Pulse || route == DriverRoute::ServersThenSdl) {
        auto capture = OpenPulseCapture(request, monitorOf, &pulseReason, &noServer);
        // Returns a capture that opened, or null with PulseAudio's reason when the failure is
        // final; otherwise PipeWire gets its turn.
        if (capture || route == DriverRoute::Pulse || !noServer) {
            if (!capture) *reason = pulseReason;
            return capture;
        }
    }
    auto capture = OpenPipeWireCapture(request, monitorOf, reason, &noServer);
    if (!capture && route == DriverRoute::ServersThenSdl && noServer)
        *reason = NoServer(pulseReason, *reason);
    return capture;
}

} // namespace bass
