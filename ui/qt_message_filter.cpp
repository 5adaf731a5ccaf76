/*
 * Sits between Qt and its message handler to turn display failures into one plain line and exit
 * code 1. WatchTheDisplay installs the filter and opens a holding phase, in which non-fatal
 * messages are queued while the flags note which platform was refused. A fatal message then ends
 * the process if a display was refused; otherwise DisplayOpened ends the phase and prints the
 * queue. From then on only a broken connection is treated specially, and other messages pass on.
 */
#include "qt_message_filter.h"

#include "frmMain.h"

#include <QByteArray>
#include <QGuiApplication>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>
#include <utility>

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

bool waylandRefused = false; // the Wayland platform found no compositor

// The displays the application object tried, as the user would name them: the Wayland one
// and the X one, each with whether it was set and did not answer.
QByteArray DisplaysTried() {
    const QByteArray wayland = qgetenv("WAYLAND_DISPLAY");
    const QByteArray x11 = displayArgument.isEmpty() ? qgetenv("DISPLAY") : displayArgument;
    if (wayland.isEmpty() && x11.isEmpty()) return "neither WAYLAND_DISPLAY nor DISPLAY is set";
    const QByteArray waylandPart =
        wayland.isEmpty()
            ? QByteArray("WAYLAND_DISPLAY is not set")
            : "WAYLAND_DISPLAY=" + wayland + (waylandRefused ? " does not answer" : "");
    // With WAYLAND_DISPLAY=wayland-0 refused and no X display given, the result reads
    // "WAYLAND_DISPLAY=wayland-0 does not answer, DISPLAY is not set".
    const QByteArray x11Part = x11.isEmpty()
                                   ? QByteArray("DISPLAY is not set")
                                   : (displayArgument.isEmpty() ? "DISPLAY=" : "-display ") + x11 +
                                         (displayRefused ? " does not answer" : "");
    return waylandPart + ", " + x11Part;
}

// The display a running window is on.
QByteArray DisplayInUse() {
    if (QGuiApplication::platformName() == QLatin1String("wayland")) {
        const QByteArray wayland = qgetenv("WAYLAND_DISPLAY");
        // wayland-0 is the socket name the Wayland client library falls back to when the variable
        // is unset.
        return wayland.isEmpty() ? QByteArray("wayland-0") : wayland;
    }
    return displayArgument.isEmpty() ? qgetenv("DISPLAY") : displayArgument;
}

void OnQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    const bool fromXcb = context.category && qstrcmp(context.category, "qt.qpa.xcb") == 0;
    if (creatingApplication) {
        if (fromXcb && message.startsWith(QLatin1String("could not connect to display")))
            displayRefused = true;
        if (message.startsWith(QLatin1String("Failed to create wl_display"))) waylandRefused = true;
        // One platform's failure is not final, as Qt may go on to try another, so its messages
        // wait until the outcome is known.
        if (type != QtFatalMsg) {
            heldMessages.append(qFormatLogMessage(type, context, message));
            return;
        }
        if (displayRefused || waylandRefused) {
            std::fprintf(stderr, "klavetta: no display to open the window on (%s)\n",
                         DisplaysTried().constData());
            std::fflush(stderr);
            std::_Exit(1);
        }
        // A fatal message with no display refused: what led up to it is printed first, then PassOn
        // delivers the message itself.
        for (const QString& held : heldMessages) std::fprintf(stderr, "%s\n", qPrintable(held));
        heldMessages.clear();
    } else if (message.startsWith(QLatin1String("The X11 connection broke")) ||
               message.startsWith(QLatin1String("The Wayland connection broke"))) {
        // Qt would end the process next, with the output still open.
        std::fprintf(stderr, "klavetta: lost the connection to the display %s\n",
                     DisplayInUse().constData());
        std::fflush(stderr);
        // Called directly because the event loop will not run again; fmMain is null while no
        // window exists. _Exit runs no destructors or exit handlers, so whatever must be released
        // has to be released here.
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
    // On a repeated call Qt hands back OnQtMessage itself; storing that would make PassOn call it
    // without end.
    if (previous != OnQtMessage) previousHandler = previous;
}

void DisplayOpened() {
    creatingApplication = false;
    const QStringList held = std::exchange(heldMessages, {});
    for (const QString& line : held) std::fprintf(stderr, "%s\n", qPrintable(line));
}
