#include "termination_signals.h"

#include "frmMain.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The signal handler's links to the rest: a flag, the event loop's socket (written here,
// read by a notifier) and, during start-up, the watcher's pipe.
volatile std::sig_atomic_t terminationSignal = 0;
int signalPipe[2] = {-1, -1};
std::atomic<int> startUpWakeFd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "read in a signal handler");

// A full socket drops the byte: one is enough to wake the reader.
void WriteByte(int fd, char byte) {
    if (fd < 0) return;
    [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
}

void OnTerminationSignal(int signal) {
    const int interruptedErrno = errno; // the interrupted code may read it next
    terminationSignal = signal;
    // Nothing else is async-signal-safe enough to do here.
    WriteByte(signalPipe[0], static_cast<char>(signal));
    WriteByte(startUpWakeFd.load(), static_cast<char>(signal));
    errno = interruptedErrno;
}

} // namespace

// SA_RESTART after start-up: a signal must not break the event loop's own calls.
void InstallTerminationHandler(bool restartCalls) {
    struct sigaction action = {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = restartCalls ? SA_RESTART : 0;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

void DrainSignalBytes(int fd) {
    char bytes[64];
    while (::read(fd, bytes, sizeof bytes) > 0) {
    }
}

void WakeOnTerminationSignal(int fd) {
    startUpWakeFd.store(fd);
}

void CatchTerminationSignals() {
    if (signalPipe[0] >= 0) return; // once is enough
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) return;
    for (int end : signalPipe) ::fcntl(end, F_SETFL, O_NONBLOCK);
    InstallTerminationHandler(true);
}

bool TerminationRequested() {
    return terminationSignal != 0;
}

void QuitOnTerminationSignals() {
    static QSocketNotifier* notifier = nullptr;
    if (notifier) return;
    CatchTerminationSignals();
    if (signalPipe[1] < 0) return;
    notifier = new QSocketNotifier(signalPipe[1], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, qApp, [] {
        DrainSignalBytes(signalPipe[1]);
        // Closing the window runs FormClose; then the loop ends, shown window or not.
        if (fmMain) fmMain->close();
        QCoreApplication::quit();
    });
}
