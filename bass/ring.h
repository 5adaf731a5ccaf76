// A single-producer, single-consumer ring of 16-bit stereo frames: the update thread writes,
// the device callback reads (or a recording's client writes, and its reader reads).
// Wait-free on both sides; storage is allocated once, at construction, on the thread that
// creates the stream.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace bass {

class FrameRing {
public:
    static constexpr int kChannels = 2;

    // capacityFrames: 1 or more.
    explicit FrameRing(std::size_t capacityFrames)
        : capacity_(capacityFrames), samples_(capacityFrames * kChannels) {}

    std::size_t capacityFrames() const { return capacity_; }

    // Producer side: frames that can be written now.
    std::size_t freeFrames() const {
        const std::uint64_t head = head_.load(std::memory_order_acquire);
        const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
        return capacity_ - static_cast<std::size_t>(tail - head);
    }

    // Producer side: appends up to `frames` interleaved stereo frames (silence for a null
    // interleaved); returns those written.
    std::size_t write(const std::int16_t* interleaved, std::size_t frames) {
        const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
        frames = std::min(frames, freeFrames());
        std::size_t at = static_cast<std::size_t>(tail % capacity_);
        std::size_t done = 0;
        while (done < frames) {
            const std::size_t run = std::min(frames - done, capacity_ - at);
            std::int16_t* to = samples_.data() + at * kChannels;
            if (interleaved)
                std::copy_n(interleaved + done * kChannels, run * kChannels, to);
            else
                std::fill_n(to, run * kChannels, std::int16_t{0});
            done += run;
            at = 0;
        }
        tail_.store(tail + frames, std::memory_order_release);
        return frames;
    }

    // Consumer side: frames that can be read now.
    std::size_t readableFrames() const noexcept {
        const std::uint64_t head = head_.load(std::memory_order_relaxed);
        const std::uint64_t tail = tail_.load(std::memory_order_acquire);
        return static_cast<std::size_t>(tail - head);
    }

    // Consumer side: adds up to `frames` frames into a 32-bit mix buffer and consumes them;
    // returns the frames taken (fewer when the ring runs dry).
    std::size_t mixInto(std::int32_t* interleaved, std::size_t frames) noexcept {
        return consume(frames,
                       [interleaved](const std::int16_t* src, std::size_t done, std::size_t run) {
                           std::int32_t* dst = interleaved + done * kChannels;
                           for (std::size_t i = 0; i < run * kChannels; ++i) dst[i] += src[i];
                       });
    }

    // Consumer side: moves up to `frames` frames to out; returns the frames taken.
    std::size_t read(std::int16_t* interleaved, std::size_t frames) noexcept {
        return consume(frames,
                       [interleaved](const std::int16_t* src, std::size_t done, std::size_t run) {
                           std::copy_n(src, run * kChannels, interleaved + done * kChannels);
                       });
    }

    // Empties the ring. Only while neither side is running (the stream is off the device's
    // list and the update thread is the caller).
    void clear() {
        head_.store(0, std::memory_order_relaxed);
        tail_.store(0, std::memory_order_relaxed);
    }

private:
    static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

    // Consumer side: hands up to `frames` readable frames to take(samples, framesBefore,
    // runFrames) in runs that do not wrap, then consumes them; returns the frames taken.
    template <class Take> std::size_t consume(std::size_t frames, Take take) noexcept {
        const std::uint64_t head = head_.load(std::memory_order_relaxed);
        const std::uint64_t tail = tail_.load(std::memory_order_acquire);
        frames = std::min(frames, static_cast<std::size_t>(tail - head));
        std::size_t at = static_cast<std::size_t>(head % capacity_);
        for (std::size_t done = 0; done < frames;) {
            const std::size_t run = std::min(frames - done, capacity_ - at);
            take(samples_.data() + at * kChannels, done, run);
            done += run;
            at = 0;
        }
        head_.store(head + frames, std::memory_order_release);
        return frames;
    }

    const std::size_t capacity_;
    std::vector<std::int16_t> samples_;
    // Frames ever written (tail) and read (head); never wrap in practice.
    alignas(64) std::atomic<std::uint64_t> head_{0};
    alignas(64) std::atomic<std::uint64_t> tail_{0};
};

} // namespace bass
