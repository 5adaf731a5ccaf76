#include "application.h"

#include "frmMain.h"
#include "layout.h"

#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QSocketNotifier>
#include <QStringList>
#include <QStyle>
#include <QStyleFactory>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <thread>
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

// SA_RESTART after start-up: a signal must not break the event loop's own calls.
void InstallHandler(bool restartCalls) {
    struct sigaction action = {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = restartCalls ? SA_RESTART : 0;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

void Drain(int fd) {
    char bytes[64];
    while (::read(fd, bytes, sizeof bytes) > 0) {
    }
}

} // namespace

QString SetUpApplication([[maybe_unused]] QApplication& app) {
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    // The style's own colours, whatever the desktop's theme says.
    QApplication::setPalette(QApplication::style()->standardPalette());

    QString family;
    const int id = QFontDatabase::addApplicationFont(QString::fromLatin1(layout::kWindowFontFile));
    if (id >= 0) {
        const QStringList families = QFontDatabase::applicationFontFamilies(id);
        if (!families.isEmpty()) family = families.first();
    }
    QFont font =
        family.isEmpty() ? QFontDatabase::systemFont(QFontDatabase::GeneralFont) : QFont(family);
    font.setPixelSize(layout::kWindowFontPixelSize);
    QApplication::setFont(font);
    return QFontInfo(font).family();
}

void CatchTerminationSignals() {
    if (signalPipe[0] >= 0) return; // once is enough
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) return;
    for (int end : signalPipe) ::fcntl(end, F_SETFL, O_NONBLOCK);
    InstallHandler(true);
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
        Drain(signalPipe[1]);
        // Closing the window runs FormClose; then the loop ends, shown window or not.
        if (fmMain) fmMain->close();
        QCoreApplication::quit();
    });
}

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
            Drain(startUpPipe[0]); // also the echoes of the signals sent on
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
    startUpWakeFd.store(startUpPipe[1]);
    InstallHandler(false);
    watcher = std::thread(Watch, ::pthread_self());
}

InterruptibleStartUp::~InterruptibleStartUp() {
    InstallHandler(true);
    // The handler no longer writes to the watcher before its pipe closes.
    startUpWakeFd.store(-1);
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

namespace {

QtMessageHandler previousHandler = nullptr;
bool creatingApplication = false;
bool displayRefused = false;
QStringList heldMessages;

void PassOn(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (previousHandler)
        previousHandler(type, context, message);
    else
        std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
}

QByteArray displayArgument; // -display's value, when given

// The display the application object tries, as the user would name it.
QByteArray DisplayTried() {
    if (!displayArgument.isEmpty()) return "-display " + displayArgument;
    const QByteArray display = qgetenv("DISPLAY");
    return display.isEmpty() ? QByteArray() : "DISPLAY=" + display;
}

void OnQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    const bool fromXcb = context.category && qstrcmp(context.category, "qt.qpa.xcb") == 0;
    if (creatingApplication) {
        if (fromXcb && message.startsWith(QLatin1String("could not connect to display")))
            displayRefused = true;
        if (type != QtFatalMsg) {
            heldMessages.append(qFormatLogMessage(type, context, message));
            return;
        }
        if (displayRefused) {
            const QByteArray display = DisplayTried();
            if (display.isEmpty())
                std::fprintf(stderr,
                             "klavetta: no display to open the window on (DISPLAY is not set)\n");
            else
                std::fprintf(stderr,
                             "klavetta: no display to open the window on (%s does not answer)\n",
                             display.constData());
            std::fflush(stderr);
            std::_Exit(1);
        }
        for (const QString& held : heldMessages) std::fprintf(stderr, "%s\n", qPrintable(held));
        heldMessages.clear();
    } else if (message.startsWith(QLatin1String("The X11 connection broke"))) {
        // Qt would end the process next, with the output still open.
        const QByteArray display = displayArgument.isEmpty() ? qgetenv("DISPLAY") : displayArgument;
        std::fprintf(stderr, "klavetta: lost the connection to the display %s\n",
                     display.constData());
        std::fflush(stderr);
        if (fmMain) fmMain->FormClose(fmMain);
        std::_Exit(1);
    }
    PassOn(type, context, message);
}

} // namespace

void WatchTheDisplay(int argc, char* argv[]) {
    for (int i = 1; i + 1 < argc; ++i)
        if (qstrcmp(argv[i], "-display") == 0 || qstrcmp(argv[i], "--display") == 0)
            displayArgument = argv[i + 1];
    creatingApplication = true;
    QtMessageHandler previous = qInstallMessageHandler(OnQtMessage);
    if (previous != OnQtMessage) previousHandler = previous;
}

void DisplayOpened() {
    creatingApplication = false;
    const QStringList held = std::exchange(heldMessages, {});
    for (const QString& line : held) std::fprintf(stderr, "%s\n", qPrintable(line));
}
