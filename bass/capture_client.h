// What the recording's two server clients share (capture_pulse.cpp, capture_pipewire.cpp):
// the rings between the client's thread and the reader, and what each offers capture.cpp.
#pragma once

#include "capture.h"
#include "ring.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace bass {

// A single-producer, single-consumer ring of stamps; wait-free on both sides, its storage
// allocated at construction.
class StampRing {
public:
    explicit StampRing(std::size_t capacity) : slots_(capacity) {}

    // Producer side: false when the ring is full (the stamp is not kept).
    bool push(const CaptureStamp& stamp) noexcept {
        const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
        if (tail - head_.load(std::memory_order_acquire) >= slots_.size()) return false;
        slots_[tail % slots_.size()] = stamp;
        tail_.store(tail + 1, std::memory_order_release);
        return true;
    }

    // Consumer side: moves up to max stamps to out, oldest first; the stamps moved.
    std::size_t pop(CaptureStamp* out, std::size_t max) noexcept {
        const std::uint64_t head = head_.load(std::memory_order_relaxed);
        const std::uint64_t tail = tail_.load(std::memory_order_acquire);
        const std::size_t count =
            static_cast<std::size_t>(std::min<std::uint64_t>(tail - head, max));
        for (std::size_t i = 0; i < count; ++i) out[i] = slots_[(head + i) % slots_.size()];
        head_.store(head + count, std::memory_order_release);
        return count;
    }

private:
    static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
    std::vector<CaptureStamp> slots_;
    alignas(64) std::atomic<std::uint64_t> head_{0};
    alignas(64) std::atomic<std::uint64_t> tail_{0};
};

// A recording's rings and counters: the client's thread records, the reader reads. The
// client sets source_, isMonitor_ and latencyMs_ while it opens, before recording starts.
class CaptureRings : public Capture {
public:
    explicit CaptureRings(const CaptureRequest& request);

    std::uint32_t rateHz() const override { return rateHz_; }
    const std::string& source() const override { return source_; }
    bool isMonitor() const override { return isMonitor_; }
    double reportedLatencyMs() const override { return latencyMs_; }
    std::size_t read(std::int16_t* out, std::size_t maxFrames) override;
    std::size_t readStamps(CaptureStamp* out, std::size_t max) override;
    std::uint64_t droppedFrames() const override;
    bool lost(std::string* reason) const override;

protected:
    // The client's thread: a block of frames as it arrived (null: a hole in the recording,
    // kept as silence), then stamp once the blocks that arrived together are in. Never block
    // or allocate.
    void record(const std::int16_t* frames, std::size_t count) noexcept;
    void stamp(std::int64_t arrivedNs) noexcept;
    // The opening thread: records from the input of that id or, failing that, description;
    // false with *reason when none is named so.
    bool takeInput(const std::vector<InputListing>& inputs, const std::string& name,
                   std::string* reason);
    // The client's loop thread (one thread, maybe not the one that records): the source or
    // server is gone; the first reason stays.
    void markLost(const char* why) noexcept;

    const std::uint32_t rateHz_;
    std::string source_;
    bool isMonitor_ = false;
    double latencyMs_ = 0;

private:
    FrameRing frames_;
    StampRing stamps_;
    std::uint64_t recordedFrames_ = 0; // the client's thread
    std::uint64_t stampedFrames_ = 0;  // the client's thread
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<bool> lost_{false};
    char lostReason_[256] = {}; // written once, before lost_ is set
};

// The shortest block asked of a PipeWire graph (directly, or through its PulseAudio service):
// the graph runs every node at the shortest cycle any asks for, and below the one our output
// asks (256 frames) it broke on a loaded machine, the output measured with it. The blocks
// still end at the graph's cycles, which the stamps mark.
inline constexpr int kShortestGraphBlockFrames = 256;

// What the two clients share: a client connects (false when no server answers), then opens
// the recording or lists the server's inputs; any failure after the server answered is final.
// Client has connect(reason), open(monitorOf, reason), listSources(inputs, reason).
template <class Client>
std::unique_ptr<Capture> OpenCaptureThroughServer(const CaptureRequest& request,
                                                  const std::string& monitorOf, std::string* reason,
                                                  bool* noServer) {
    auto capture = std::make_unique<Client>(request);
    *noServer = !capture->connect(reason);
    if (*noServer || !capture->open(monitorOf, reason)) return nullptr;
    return capture;
}
template <class Client>
bool ListInputsThroughServer(std::vector<InputListing>* inputs, std::string* reason,
                             bool* noServer) {
    CaptureRequest listing;
    listing.ringSeconds = 0.01; // records nothing
    Client client(listing);
    *noServer = !client.connect(reason);
    return !*noServer && client.listSources(inputs, reason);
}

// Each client: monitorOf, a sink's name, records that sink's monitor (request.source is
// then unused); empty, the source request.source names. noServer as OpenPulseDevice's.
// Threads: OpenCapture's and ListInputs'.
std::unique_ptr<Capture> OpenPulseCapture(const CaptureRequest& request,
                                          const std::string& monitorOf, std::string* reason,
                                          bool* noServer);
bool ListPulseInputs(std::vector<InputListing>* inputs, std::string* reason, bool* noServer);
std::unique_ptr<Capture> OpenPipeWireCapture(const CaptureRequest& request,
                                             const std::string& monitorOf, std::string* reason,
                                             bool* noServer);
bool ListPipeWireInputs(std::vector<InputListing>* inputs, std::string* reason, bool* noServer);

} // namespace bass
