// A sink's monitor heard as it arrives, as a listener at the speaker would: parec on the
// monitor (2 ms fragments), every block stamped with steady_clock as it comes. A sample's
// time is its block's arrival less the frames after it in the block, taken from the block
// within a second of it that came soonest (a block read late says the reader was late, not
// the sound).
#pragma once

#include "path_analysis.h"
#include "sound_server.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace server {

class MonitorListener {
public:
    using Clock = std::chrono::steady_clock;
    // A sample counts as loud above this (the program's tone peaks at 7000).
    static constexpr int kLoud = 1000;

    // Starts listening and waits until the monitor sends (silence included); nullptr with the
    // reason in *why. On a PipeWire server `native` listens with pw-record in the graph
    // itself: through the PulseAudio service a recording comes a quantum or two later.
    static std::unique_ptr<MonitorListener> Start(const SoundServer& server,
                                                  const std::string& sink, std::string* why,
                                                  bool native = false);
    ~MonitorListener();

    // Waits until nothing loud has come for `quiet`; false at the deadline.
    bool WaitForQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds timeout);
    // From now on, the first loud sample is kept.
    void Arm();
    std::optional<Clock::time_point> WaitForLoud(std::chrono::milliseconds timeout);

private:
    MonitorListener() = default;
    void Read();

    e2e::Process parec_;
    int fd_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t frames_ = 0;
    path::FrameClock clock_{44100, 44100};
    bool armed_ = false;
    std::optional<std::uint64_t> firstLoud_; // the frame
    Clock::time_point lastLoud_{};
};

} // namespace server
