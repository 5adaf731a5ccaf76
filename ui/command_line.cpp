#include "command_line.h"

#include "start_up_watchdog.h"
#include "termination_signals.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>

#include <csignal>
#include <cstdio>

#include "output.h"

namespace {

// While the driver lists its devices, Ctrl+C and SIGTERM end the program at once, as they
// end any command: a sound server that does not answer must not hold it.
class DefaultTerminationSignals {
public:
    DefaultTerminationSignals() {
        struct sigaction action = {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGTERM, &action, &savedTerm_);
        ::sigaction(SIGINT, &action, &savedInt_);
    }
    ~DefaultTerminationSignals() {
        ::sigaction(SIGTERM, &savedTerm_, nullptr);
        ::sigaction(SIGINT, &savedInt_, nullptr);
    }
    DefaultTerminationSignals(const DefaultTerminationSignals&) = delete;
    DefaultTerminationSignals& operator=(const DefaultTerminationSignals&) = delete;

private:
    struct sigaction savedTerm_ = {};
    struct sigaction savedInt_ = {};
};

// Says on standard error why the driver gave no devices; the exit code.
int DriverFailed(const std::string& reason) {
    std::fprintf(stderr, "klavetta: the audio driver lists no output devices: %s\n",
                 reason.c_str());
    return 1;
}

int ListDevices() {
    std::vector<ListedOutput> outputs;
    std::string reason;
    if (!ListOutputs(&outputs, &reason)) return DriverFailed(reason);
    for (const ListedOutput& output : outputs)
        std::printf("%s%s\n", output.name.c_str(), output.isDefault ? " (default)" : "");
    if (outputs.empty()) std::fprintf(stderr, "klavetta: the audio driver has no output devices\n");
    return 0;
}

// The device's number for BASS_Init, or the exit code with the reason said.
std::optional<int> ChooseDevice(const QString& name, int* exitCode) {
    const std::string wanted = name.toStdString();
    std::vector<ListedOutput> outputs;
    std::string reason;
    if (!ListOutputs(&outputs, &reason)) {
        *exitCode = DriverFailed(reason);
        return std::nullopt;
    }
    for (std::size_t k = 0; k < outputs.size(); ++k)
        if (outputs[k].name == wanted) return static_cast<int>(k + 1);
    std::fprintf(stderr,
                 "klavetta: no output device is named \"%s\" (klavetta --list-devices shows "
                 "the names)\n",
                 wanted.c_str());
    *exitCode = 1;
    return std::nullopt;
}

} // namespace

std::optional<int> HandleCommandLine(int argc, char* argv[]) {
    int coreArgc = argc; // the window's application object reads the arguments again
    QCoreApplication core(coreArgc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("klavetta"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KLAVETTA_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("A small test synthesizer: a row of piano keys that play sine tones "
                       "on an audio output, with nine effects and an adjustable buffer."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption listDevices(
        QStringLiteral("list-devices"),
        QStringLiteral("Prints the names of the current audio driver's output devices, one "
                       "a line, the default marked, and exits."));
    const QCommandLineOption device(
        QStringLiteral("device"),
        QStringLiteral("Plays on the output device of that name (as --list-devices prints it) "
                       "instead of the default."),
        QStringLiteral("NAME"));
    parser.addOption(listDevices);
    parser.addOption(device);
    // Qt's own options the window's application object reads, accepted as it accepts
    // them (-platform offscreen) and left out of the help.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    for (const char* name : {"platform", "display", "style"}) {
        QCommandLineOption qtOption(QLatin1String(name), QString(), QStringLiteral("value"));
        qtOption.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(qtOption);
    }
    parser.process(core);

    if (!parser.positionalArguments().isEmpty()) {
        std::fprintf(stderr, "klavetta: unexpected argument '%s'\n",
                     qPrintable(parser.positionalArguments().constFirst()));
        return 1;
    }
    if (parser.isSet(listDevices)) {
        const DefaultTerminationSignals asAnyCommand;
        return ListDevices();
    }
    if (parser.isSet(device)) {
        int exitCode = 0;
        std::optional<int> number;
        {
            // Part of start-up: a signal ends it as cleanly as later, also when the driver
            // is slow to answer.
            const InterruptibleStartUp startUp;
            number = ChooseDevice(parser.value(device), &exitCode);
        }
        if (TerminationRequested()) return 0;
        if (!number) return exitCode;
        OutputDevice = *number;
    }
    return std::nullopt;
}
