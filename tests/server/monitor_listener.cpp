/*
 * Runs a recorder process on a sink's monitor and reads its raw stereo frames from a pipe on a
 * thread of its own. That thread counts frames, notes when the last loud sample came and feeds the
 * frame clock, all under one mutex, and wakes the waiting methods after each block. A caller waits
 * for quiet, arms the listener, causes the sound, then waits for the first loud frame, which comes
 * back as a steady_clock time.
 */
#include "monitor_listener.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace server {

using namespace std::chrono_literals;

namespace {
constexpr int kRate = 44100;
} // namespace

std::unique_ptr<MonitorListener> MonitorListener::Start(const SoundServer& server,
                                                        const std::string& sink, std::string* why,
                                                        bool native) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        *why = "pipe failed";
        return nullptr;
    }
    // Raw frames on standard output (pw-record writes a WAV header first: 44 bytes, a whole
    // number of frames of silence).
    const std::vector<std::string> argv =
        native && server.kind() == ServerKind::PipeWire
            ? std::vector<std::string>{"pw-record",
                                       "--target",
                                       sink,
                                       "-P",
                                       "stream.capture.sink=true",
                                       "--latency",
                                       "256",
                                       "--rate",
                                       "44100",
                                       "--channels",
                                       "2",
                                       "--format",
                                       "s16",
                                       "-"}
            : std::vector<std::string>{
                  "parec",          "-d",           sink + ".monitor", "--raw",
                  "--format=s16le", "--channels=2", "--rate=44100",    "--latency-msec=2"};
    // The child writes into fds[1]. The parent's copy is closed right after, since a read reports
    // the end of the stream only when no writer is left.
    const pid_t pid = e2e::Spawn(argv, server.clientEnv(), fds[1], -1, /*ownGroup=*/true);
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        *why = argv[0] + " could not be started";
        return nullptr;
    }
    // From here the destructor ends the recorder and closes the pipe, on the failing return below
    // too.
    auto listener = std::unique_ptr<MonitorListener>(new MonitorListener);
    listener->parec_ = e2e::Process(pid, true);
    listener->fd_ = fds[0];
    listener->thread_ = std::thread([l = listener.get()] { l->Read(); });
    // A sink with a stream on it sends its monitor all the time, silence included.
    std::unique_lock lock(listener->mutex_);
    if (!listener->changed_.wait_for(lock, 10s, [&] { return listener->frames_ > 0; })) {
        *why = "nothing came from " + sink + "'s monitor in 10 s (" + argv[0] + ")";
        lock.unlock();
        return nullptr;
    }
    lock.unlock();
    return listener;
}

// The reader is joined before its descriptor is closed, so it never polls a closed one. It sees
// stop_ within one 50 ms poll.
MonitorListener::~MonitorListener() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    parec_.Kill();
    if (fd_ >= 0) ::close(fd_);
}

bool MonitorListener::WaitForQuiet(std::chrono::milliseconds quiet,
                                   std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::unique_lock lock(mutex_);
    while (Clock::now() < deadline) {
        if (Clock::now() - lastLoud_ >= quiet) return true;
        // Quiet comes with the passing of time as well as with new blocks, so the clock is looked
        // at again every 5 ms. The wait releases the mutex for the reader.
        changed_.wait_for(lock, 5ms);
    }
    return false;
}

void MonitorListener::Arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
    firstLoud_.reset();
}

std::optional<MonitorListener::Clock::time_point>
MonitorListener::WaitForLoud(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return firstLoud_.has_value(); });
    // Disarmed on a timeout too: each wait needs its own Arm().
    armed_ = false;
    if (!firstLoud_) return std::nullopt;
    // The blocks after it count too.
    const std::uint64_t frame = *firstLoud_;
    // Up to a quarter second more, 11025 frames, is let in before the frame is timed, but for no
    // longer than 500 ms.
    changed_.wait_for(lock, 500ms, [&] { return frames_ >= frame + kRate / 4; });
    const auto ns = clock_.recordedAtNs(frame);
    if (!ns) return std::nullopt;
    return Clock::time_point(std::chrono::nanoseconds(*ns));
}

void MonitorListener::Read() {
    std::vector<std::uint8_t> pending;
    std::uint8_t block[8192];
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = ::read(fd_, block, sizeof block);
        // Stamped before the mutex is taken, so waiting for it doesn't make the block look later.
        const auto arrived = Clock::now();
        if (n <= 0) break;
        pending.insert(pending.end(), block, block + n);
        // A frame is 4 bytes, and a read may end inside one: of 4098 bytes, 1024 frames are used
        // and 2 bytes stay pending.
        const std::size_t frames = pending.size() / 4;
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < frames; ++i) {
            std::int16_t s[2];
            std::memcpy(s, &pending[4 * i], 4);
            if (std::abs(s[0]) <= kLoud && std::abs(s[1]) <= kLoud) continue;
            // The block's last frame gets the arrival time itself; in a block of 441 frames the
            // first lies 440 / 44100 s, about 10 ms, before it.
            const auto at =
                arrived - std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(double(frames - 1 - i) / kRate));
            lastLoud_ = at;
            // frames_ still counts only the earlier blocks here, so the sum is the frame's place
            // in the whole recording.
            if (armed_ && !firstLoud_) firstLoud_ = frames_ + i;
        }
        frames_ += frames;
        clock_.add({frames_,
                    std::chrono::duration_cast<std::chrono::nanoseconds>(arrived.time_since_epoch())
                        .count()});
        pending.erase(pending.begin(), pending.begin() + static_cast<long>(frames * 4));
        changed_.notify_all();
    }
}

} // namespace server
