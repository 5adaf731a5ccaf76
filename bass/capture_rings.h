// What the recording's two server clients share (capture_pulse.cpp, capture_pipewire.cpp):
// the rings between the client's thread and the reader.
#pragma once

#include "listing.h"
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

} // namespace bass
