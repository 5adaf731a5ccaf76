#include "application.h"

#include "frmMain.h"

#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QSocketNotifier>
#include <QStyle>
#include <QStyleFactory>

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The signal handler's only link to the event loop: it writes the signal number here.
int signalPipe[2] = {-1, -1};

void OnTerminationSignal(int signal) {
    const char number = static_cast<char>(signal);
    // Nothing else is async-signal-safe enough to do here.
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[0], &number, 1);
}

} // namespace

QString SetUpApplication([[maybe_unused]] QApplication& app) {
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    // The style's own colours, whatever the desktop's theme says.
    QApplication::setPalette(QApplication::style()->standardPalette());

    QString family;
    const int id = QFontDatabase::addApplicationFont(QString::fromLatin1(kWindowFontFile));
    if (id >= 0) {
        const QStringList families = QFontDatabase::applicationFontFamilies(id);
        if (!families.isEmpty()) family = families.first();
    }
    QFont font =
        family.isEmpty() ? QFontDatabase::systemFont(QFontDatabase::GeneralFont) : QFont(family);
    font.setPixelSize(kWindowFontPixelSize);
    QApplication::setFont(font);
    return QFontInfo(font).family();
}

void QuitOnTerminationSignals() {
    if (signalPipe[0] >= 0) return; // once is enough
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) return;
    for (int end : signalPipe) ::fcntl(end, F_SETFL, O_NONBLOCK);
    auto* notifier = new QSocketNotifier(signalPipe[1], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, qApp, [] {
        char number;
        while (::read(signalPipe[1], &number, 1) > 0) {
        }
        // Closing the window runs FormClose; then the loop ends, shown window or not.
        if (fmMain) fmMain->close();
        QCoreApplication::quit();
    });

    struct sigaction action = {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}
