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
                                                        const std::string& sink,
                                                        std::string* why) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        *why = "pipe failed";
        return nullptr;
    }
    const pid_t pid = e2e::Spawn({"parec", "-d", sink + ".monitor", "--raw", "--format=s16le",
                                  "--channels=2", "--rate=44100", "--latency-msec=2"},
                                 server.clientEnv(), fds[1], -1, /*ownGroup=*/true);
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        *why = "parec could not be started";
        return nullptr;
    }
    auto listener = std::unique_ptr<MonitorListener>(new MonitorListener);
    listener->parec_ = e2e::Process(pid, true);
    listener->fd_ = fds[0];
    listener->thread_ = std::thread([l = listener.get()] { l->Read(); });
    // A sink with a stream on it sends its monitor all the time, silence included.
    std::unique_lock lock(listener->mutex_);
    if (!listener->changed_.wait_for(lock, 10s, [&] { return listener->frames_ > 0; })) {
        *why = "nothing came from " + sink + ".monitor in 10 s";
        lock.unlock();
        return nullptr;
    }
    lock.unlock();
    return listener;
}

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
    armed_ = false;
    return firstLoud_;
}

void MonitorListener::Read() {
    std::vector<std::uint8_t> pending;
    std::uint8_t block[8192];
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = ::read(fd_, block, sizeof block);
        const auto arrived = Clock::now();
        if (n <= 0) break;
        pending.insert(pending.end(), block, block + n);
        const std::size_t frames = pending.size() / 4;
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < frames; ++i) {
            std::int16_t s[2];
            std::memcpy(s, &pending[4 * i], 4);
            if (std::abs(s[0]) <= kLoud && std::abs(s[1]) <= kLoud) continue;
            const auto at = arrived - std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(
                                              double(frames - 1 - i) / kRate));
            lastLoud_ = at;
            if (armed_ && !firstLoud_) firstLoud_ = at;
        }
        frames_ += frames;
        pending.erase(pending.begin(), pending.begin() + static_cast<long>(frames * 4));
        changed_.notify_all();
    }
}

} // namespace server
