#include "start_up_watchdog.h"

#include "termination_signals.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace {

int startUpPipe[2] = {-1, -1}; // the handler wakes the watcher through it
int stopPipe[2] = {-1, -1};    // the end of start-up stops the watcher through it
std::thread watcher;

// After the first signal, sends it on to the thread every 20 ms: a signal that came just
// before a blocking call began would not interrupt it. Some waits cannot be interrupted (a
// sound server that takes the connection and never answers): when start-up has still not
// ended 5 s after the signal, nothing has been opened that could be left incomplete, and
// the process ends here.
void Watch(pthread_t target) {
    constexpr auto kResendPeriod = std::chrono::milliseconds(20);
    constexpr auto kGrace = std::chrono::seconds(5);
    std::chrono::steady_clock::time_point giveUpAt{};
    const auto resend = [&] {
        if (giveUpAt == std::chrono::steady_clock::time_point{})
            giveUpAt = std::chrono::steady_clock::now() + kGrace;
        ::pthread_kill(target, SIGTERM);
    };
    if (TerminationRequested()) resend();
    for (;;) {
        const bool resending = giveUpAt != std::chrono::steady_clock::time_point{};
        pollfd fds[2] = {{stopPipe[0], POLLIN, 0}, {startUpPipe[0], POLLIN, 0}};
        const int ready = ::poll(fds, 2, resending ? static_cast<int>(kResendPeriod.count()) : -1);
        if (fds[0].revents) return;
        if (ready > 0 && fds[1].revents) {
            DrainSignalBytes(startUpPipe[0]); // also the echoes of the signals sent on
            if (resending) continue;
        }
        if (resending && std::chrono::steady_clock::now() >= giveUpAt) {
            static const char line[] =
                "klavetta: ended during start-up; the audio output never finished opening\n";
            [[maybe_unused]] const ssize_t written = ::write(2, line, sizeof line - 1);
            std::_Exit(0);
        }
        if (TerminationRequested()) resend();
    }
}

} // namespace

InterruptibleStartUp::InterruptibleStartUp() {
    CatchTerminationSignals();
    if (::pipe2(startUpPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    if (::pipe2(stopPipe, O_CLOEXEC) != 0) return;
    WakeOnTerminationSignal(startUpPipe[1]);
    InstallTerminationHandler(false);
    watcher = std::thread(Watch, ::pthread_self());
}

InterruptibleStartUp::~InterruptibleStartUp() {
    InstallTerminationHandler(true);
    // The handler no longer writes to the watcher before its pipe closes.
    WakeOnTerminationSignal(-1);
    if (watcher.joinable()) {
        [[maybe_unused]] const ssize_t written = ::write(stopPipe[1], "", 1);
        watcher.join();
    }
    for (int* fds : {startUpPipe, stopPipe}) {
        for (int i : {0, 1}) {
            if (fds[i] >= 0) ::close(fds[i]);
            fds[i] = -1;
        }
    }
}
