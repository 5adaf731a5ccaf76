/*
 * Turns the command line into a listing, a measurement or the go-ahead for the window.
 * HandleCommandLine parses under a short-lived QCoreApplication, checks how the options combine,
 * then works in a fixed order: listings, option values, device choice, measurement. Listings and
 * measurements end in an exit code; an empty result lets the window open. The chosen device
 * travels through the global OutputDevice, which the measurement reads too. Figures and lists go
 * to standard output and complaints to standard error, so the output can be piped.
 */
#include "command_line.h"

#include "start_up_watchdog.h"
#include "termination_signals.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>

#include <csignal>
#include <cstdio>

#include "output.h"
#include "path_measure.h"

namespace {

// While the driver lists its devices, Ctrl+C and SIGTERM end the program at once, as they
// end any command: a sound server that does not answer must not hold it.
class DefaultTerminationSignals {
public:
    // Puts both signals back to the system's default action and keeps whatever was installed
    // before, so that the destructor can restore it. The effect covers the whole process for as
    // long as the object lives, so its scope should hold just the work that may be cut off.
    DefaultTerminationSignals() {
        struct sigaction action = {};
        action.sa_handler = SIG_DFL;
        // An empty mask: no further signals are blocked by this action.
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGTERM, &action, &savedTerm_);
        ::sigaction(SIGINT, &action, &savedInt_);
    }
    // Runs after the return expression of the enclosing block has been evaluated, so in "return
    // ListDevices();" the whole listing is still under the default action.
    ~DefaultTerminationSignals() {
        ::sigaction(SIGTERM, &savedTerm_, nullptr);
        ::sigaction(SIGINT, &savedInt_, nullptr);
    }
    // A copy would restore the saved actions a second time, at a moment of its own.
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
    // The callers pass this on as the exit code, so each failed listing ends with 1.
    return 1;
}

// Prints to standard output and returns the exit code. A driver that fails and a driver that
// answers with an empty list both give 1, with different lines on standard error.
int ListDevices() {
    std::vector<ListedOutput> outputs;
    std::string reason;
    if (!ListOutputs(&outputs, &reason)) return DriverFailed(reason);
    // As --list-inputs: the driver's own name and a tab first, where it has one of its own.
    for (const ListedOutput& output : outputs) {
        // An id equal to the name would only print the same text twice. With id "sink_a" and name
        // "Speakers" the line is "sink_a", a tab, "Speakers"; with both "Speakers" it is just
        // "Speakers", without a tab.
        const bool ownName = !output.id.empty() && output.id != output.name;
        std::printf("%s%s%s%s\n", ownName ? output.id.c_str() : "", ownName ? "\t" : "",
                    output.name.c_str(), output.isDefault ? " (default)" : "");
    }
    if (outputs.empty()) {
        std::fprintf(stderr, "klavetta: the audio driver lists no output devices: it has none\n");
        return 1;
    }
    return 0;
}

// The device's number for BASS_Init, or the exit code with the reason said.
std::optional<int> ChooseDevice(const QString& name, int* exitCode) {
    const std::string wanted = name.toStdString();
    std::vector<ListedOutput> outputs;
    std::string reason;
    if (!ListOutputs(&outputs, &reason)) {
        *exitCode = DriverFailed(reason);
        // exitCode is written on the failing paths alone; on success the caller must go by the
        // returned number.
        return std::nullopt;
    }
    // By its description or by the driver's own name (as pactl and paplay -d name a sink).
    for (std::size_t k = 0; k < outputs.size(); ++k)
        if (outputs[k].name == wanted) return static_cast<int>(k + 1);
    // A second pass, so that a description anywhere in the list wins over an id: if the first
    // device has id "X" and the third has description "X", asking for "X" gives 3. Numbers are the
    // list index plus one, so the first device is 1. Among equal names the first one wins.
    for (std::size_t k = 0; k < outputs.size(); ++k)
        if (!outputs[k].id.empty() && outputs[k].id == wanted) return static_cast<int>(k + 1);
    std::fprintf(stderr,
                 "klavetta: no output device is named \"%s\" (klavetta --list-devices shows "
                 "the names)\n",
                 wanted.c_str());
    *exitCode = 1;
    return std::nullopt;
}

int ListInputs() {
    std::vector<path::InputName> inputs;
    std::string reason;
    if (!path::ListInputs(&inputs, &reason)) {
        std::fprintf(stderr, "klavetta: the audio driver lists no inputs: %s\n", reason.c_str());
        return 1;
    }
    // Unlike the outputs, the id and the tab are printed on each line, so a script can cut at the
    // first tab and give the left part to --input.
    for (const path::InputName& input : inputs)
        std::printf("%s\t%s%s\n", input.id.c_str(), input.name.c_str(),
                    input.isDefault ? " (default)" : "");
    // An empty list is a valid answer here: the note goes to standard error and the exit code
    // stays 0.
    if (inputs.empty()) std::fprintf(stderr, "klavetta: the sound server has no inputs\n");
    return 0;
}

// Handed to FindMinbuf as its progress callback. The flush makes each step appear as it is
// reported, also when standard output is a pipe or a file and would otherwise be buffered until
// much later.
void PrintStep(const path::StepResult& step) {
    std::fputs(path::StepText(step).c_str(), stdout);
    std::fflush(stdout);
}

// Prints the figures (JSON, or text with the failure on standard error); the exit code.
template <class Figures>
int Report(const Figures& figures, bool json, std::string (*text)(const Figures&),
           std::string (*asJson)(const Figures&)) {
    // With json the object is printed whether or not the measurement succeeded, so a script finds
    // something to parse either way; on failure the text goes to standard error as well. Without
    // json just the text is printed, on standard output for a success and on standard error for a
    // failure.
    if (json) std::fputs(asJson(figures).c_str(), stdout);
    if (!figures.measured || !json)
        std::fputs(text(figures).c_str(), figures.measured ? stdout : stderr);
    return figures.measured ? 0 : 1;
}

// A number in [low, high] (a whole one if asked) from the option's value, or nullopt with
// the line said.
std::optional<double> NumberOption(const QCommandLineParser& parser,
                                   const QCommandLineOption& option, double low, double high,
                                   const char* what, bool whole = false) {
    bool ok = false;
    const double value = parser.value(option).toDouble(&ok);
    // The range is tested before the cast, so the conversion to int is reached only with a value
    // that fits for the bounds used here. For a whole number, 12.5 casts to 12, differs, and is
    // refused. A NaN fails the comparisons and is refused too.
    if (ok && value >= low && value <= high && (!whole || value == static_cast<int>(value)))
        return value;
    std::fprintf(stderr, "klavetta: --%s takes %s from %g to %g, not '%s'\n",
                 qPrintable(option.names().constFirst()), what, low, high,
                 qPrintable(parser.value(option)));
    return std::nullopt;
}

// A --buffer the output does not allow is measured at the nearest length it does: said on
// standard error, so that the figures are not read as the length asked for.
void SayLengthTaken(const path::Options& measure, const path::PathNames& names, int takenMs) {
    // Silent when no length was asked for, when none was taken (zero or less) and when the two
    // agree. Asked for 5 and given 12, the line says that 5 is shorter than the output allows and
    // that 12 ms was measured.
    if (!measure.bufferMs || takenMs <= 0 || takenMs == *measure.bufferMs) return;
    std::fprintf(stderr,
                 "klavetta: --buffer %d is %s than %s (%s) allows: measured at %d ms\n",
                 *measure.bufferMs, takenMs > *measure.bufferMs ? "shorter" : "longer",
                 names.output.empty() ? "the output" : names.output.c_str(), names.driver.c_str(),
                 takenMs);
}

} // namespace

std::optional<int> HandleCommandLine(int argc, char* argv[]) {
    // Name and version are static settings that need no application object. They are set before
    // the early return so that the window's launch gets them as well as --version.
    QCoreApplication::setApplicationName(QStringLiteral("klavetta"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KLAVETTA_VERSION));
    // The usual launch has nothing to parse: the parser's application object would cost
    // the window a third of a millisecond.
    if (argc <= 1) return std::nullopt;
    int coreArgc = argc; // the window's application object reads the arguments again
    // QCoreApplication keeps a reference to the count, so coreArgc is declared before it and
    // outlives it. The object goes when this function returns, which leaves room for the window's
    // own: Qt allows one application object at a time.
    QCoreApplication core(coreArgc, argv);

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("A small test synthesizer: a row of piano keys that play sine tones "
                       "on an audio output, with nine effects and an adjustable buffer.\n"
                       "SDL_AUDIODRIVER chooses the audio driver (pulseaudio, pipewire, or "
                       "one of SDL's: alsa, disk, ...); unset, a PulseAudio server is tried "
                       "first, then a PipeWire one, then SDL's own drivers."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption listDevices(
        QStringLiteral("list-devices"),
        QStringLiteral("Prints the current audio driver's output devices, one a line: the "
                       "driver's own name and a tab where it has one (a server's sink name), "
                       "then the description; the default marked. Exits."));
    const QCommandLineOption device(
        QStringLiteral("device"),
        QStringLiteral("Plays on the output device of that description or name (as "
                       "--list-devices prints them) instead of the default."),
        QStringLiteral("NAME"));
    const QCommandLineOption listInputs(
        QStringLiteral("list-inputs"),
        QStringLiteral("Prints the sound server's inputs (sources, the outputs' monitors "
                       "among them), one a line: the name --input takes, a tab, the "
                       "description; the default marked. Exits."));
    const QCommandLineOption measureLatency(
        QStringLiteral("measure-latency"),
        QStringLiteral("Without a window: plays 20 short bursts of the 880 Hz tone on the "
                       "output, each begun as a key press begins a note, hears them on the "
                       "output's monitor (or --input), and prints the delay from each burst's "
                       "start to its sound (median, minimum, maximum, spread) beside the "
                       "buffer and device latency the library reports. Exit code 1 when "
                       "nothing could be measured."));
    const QCommandLineOption findMinbuf(
        QStringLiteral("find-minbuf"),
        QStringLiteral("Without a window: holds the 880 Hz tone and shortens the buffer 1 ms "
                       "at a time from the default (or --buffer), each length held for "
                       "--step-seconds (once more when it breaks), watching the underruns "
                       "and the breaks heard on the monitor (or --input); prints the shortest "
                       "length that held (held twice more, each time on a stream made anew, "
                       "twice as long and 10 s at least) and the first that did not."));
    const QCommandLineOption json(
        QStringLiteral("json"),
        QStringLiteral("With --measure-latency or --find-minbuf: prints the figures as one "
                       "JSON object."));
    const QCommandLineOption input(
        QStringLiteral("input"),
        QStringLiteral("With --measure-latency or --find-minbuf: hears the output on this "
                       "input (as --list-inputs names it: a loopback cable, a microphone by "
                       "the speaker) instead of the output's monitor; the delay is then the "
                       "whole round trip."),
        QStringLiteral("SOURCE"));
    const QCommandLineOption buffer(
        QStringLiteral("buffer"),
        QStringLiteral("With --measure-latency or --find-minbuf: the buffer length in ms "
                       "(the default is the device minimum + 10 ms, as the window starts). "
                       "The window always starts there; its \"-\" and \"+\" change it."),
        QStringLiteral("MS"));
    const QCommandLineOption stepSeconds(
        QStringLiteral("step-seconds"),
        QStringLiteral("With --find-minbuf: how long each length is held (default 3)."),
        QStringLiteral("S"));
    parser.addOption(listDevices);
    parser.addOption(device);
    for (const QCommandLineOption* option :
         {&listInputs, &measureLatency, &findMinbuf, &json, &input, &buffer, &stepSeconds})
        parser.addOption(*option);
    // Qt's own options the window's application object reads, accepted as it accepts
    // them (-platform offscreen) and left out of the help.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    // The parser ends the process on an option it does not know, so these must be registered
    // although their values are not read here. Each takes a value, which keeps "offscreen" in
    // "-platform offscreen" from counting as a positional argument.
    for (const char* name : {"platform", "display", "style"}) {
        QCommandLineOption qtOption(QLatin1String(name), QString(), QStringLiteral("value"));
        qtOption.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(qtOption);
    }
    // Does not return for --help, --version or an option it cannot parse; the checks below see a
    // well-formed command line.
    parser.process(core);

    if (!parser.positionalArguments().isEmpty()) {
        std::fprintf(stderr, "klavetta: unexpected argument '%s'\n",
                     qPrintable(parser.positionalArguments().constFirst()));
        return 1;
    }
    if (parser.isSet(json) && !parser.isSet(measureLatency) && !parser.isSet(findMinbuf)) {
        std::fprintf(stderr, "klavetta: --json goes with --measure-latency or --find-minbuf\n");
        return 1;
    }
    // The listings come before the remaining checks, so they ignore --device and the measuring
    // options other than --json, which was tested above. With both listings asked for, the outputs
    // are printed and the inputs are not.
    if (parser.isSet(listDevices)) {
        const DefaultTerminationSignals asAnyCommand;
        return ListDevices();
    }
    if (parser.isSet(listInputs)) {
        const DefaultTerminationSignals asAnyCommand;
        return ListInputs();
    }
    const bool measuring = parser.isSet(measureLatency) || parser.isSet(findMinbuf);
    if (parser.isSet(measureLatency) && parser.isSet(findMinbuf)) {
        std::fprintf(stderr, "klavetta: --measure-latency and --find-minbuf run one at a time\n");
        return 1;
    }
    // These options mean nothing to the window, so they are refused by name rather than silently
    // dropped.
    for (const QCommandLineOption* option : {&json, &input, &buffer, &stepSeconds}) {
        if (parser.isSet(*option) && !measuring) {
            std::fprintf(stderr, "klavetta: --%s goes with --measure-latency or --find-minbuf\n",
                         qPrintable(option->names().constFirst()));
            return 1;
        }
    }
    if (parser.isSet(stepSeconds) && !parser.isSet(findMinbuf)) {
        std::fprintf(stderr, "klavetta: --step-seconds goes with --find-minbuf\n");
        return 1;
    }
    // Fields not set below keep the defaults of path::Options; an unset bufferMs also tells
    // SayLengthTaken that no length was asked for.
    path::Options measure;
    if (parser.isSet(buffer)) {
        // The check for a whole number makes the cast below exact.
        const auto ms = NumberOption(parser, buffer, 1, 5000, "a whole number of ms", true);
        if (!ms) return 1;
        measure.bufferMs = static_cast<int>(*ms);
    }
    if (parser.isSet(stepSeconds)) {
        // Fractions are allowed here, 0.5 included.
        const auto seconds = NumberOption(parser, stepSeconds, 0.5, 600, "seconds");
        if (!seconds) return 1;
        measure.stepSeconds = *seconds;
    }
    if (parser.isSet(input)) measure.input = parser.value(input).toStdString();
    if (parser.isSet(device)) {
        int exitCode = 0;
        std::optional<int> number;
        {
            // Part of start-up: a signal ends it as cleanly as later, also when the driver
            // is slow to answer.
            const InterruptibleStartUp startUp;
            number = ChooseDevice(parser.value(device), &exitCode);
        }
        // Tested before the number: a signal can cut the listing short and make it look like a
        // driver failure or an unknown name. The program was asked to end, so the exit code is 0
        // whatever ChooseDevice returned.
        if (TerminationRequested()) return 0;
        if (!number) return exitCode;
        // Stays set after the return, for the window to use; without --device it keeps the value
        // it had.
        OutputDevice = *number;
    }
    if (measuring) {
        // A measurement is a command: Ctrl+C ends it at once, and the server drops its streams.
        const DefaultTerminationSignals asAnyCommand;
        // Read after --device has been handled, so that a measurement runs on the chosen output.
        measure.device = OutputDevice;
        if (parser.isSet(measureLatency)) {
            const path::LatencyFigures figures = path::MeasureLatency(measure);
            SayLengthTaken(measure, figures.names, figures.bufferMs);
            return Report(figures, parser.isSet(json), &path::LatencyText, &path::LatencyJson);
        }
        const path::MinbufFigures figures =
            path::FindMinbuf(measure, parser.isSet(json) ? nullptr : &PrintStep);
        // The search shortens the buffer as it goes, so the length asked for is compared with the
        // one it started from, not with the one it ended at. With json the callback above is null,
        // which keeps the progress lines out of the standard output that carries the object.
        SayLengthTaken(measure, figures.names, figures.startMs);
        return Report(figures, parser.isSet(json), &path::MinbufText, &path::MinbufJson);
    }
    // Nothing ended the program here: the caller goes on to open the window.
    return std::nullopt;
}
