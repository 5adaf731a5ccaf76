/*
 * Starts a private D-Bus session with an accessibility bus behind it, and works that bus through a
 * Python probe run as a separate process. Start has to succeed first: it collects the two bus
 * addresses that every later probe run receives in its environment. The probe answers in text,
 * which ParseTree turns into nodes line by line, the small parsers passing one cursor along the
 * line. Watching is split in two: WatchText returns once the probe listens, and Wait later
 * collects what it wrote to a file in the bus's runtime folder.
 */
#include "accessibility_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <sstream>

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

// Debian's own interpreter: its GObject bindings are where the Debian packages put them,
// whatever other Python comes first in PATH.
constexpr const char* kPython = "/usr/bin/python3";
// The probe's exit code when the bindings are missing.
constexpr int kProbeHasNoBindings = 2;

// Text of nothing but blanks gives an empty string; the early return also keeps npos out of the
// length sum below.
std::string Trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// A negative exit code means there is no exit status to report; otherwise the probe's own stderr
// is the explanation.
std::string ProbeWords(const RunResult& r) {
    if (r.exitCode < 0) return "the probe did not end in time or could not start";
    return "the probe ended with " + std::to_string(r.exitCode) + ": " + Trimmed(r.err);
}

// A quoted string as the probe writes it (\\, \" and \n escaped), from `at`; at moves past it.
std::optional<std::string> Quoted(const std::string& line, std::size_t& at) {
    // The cursor must stand on the opening quote. After success it stands just past the closing
    // one; a string that is never closed is an error, not a shorter string.
    if (at >= line.size() || line[at] != '"') return std::nullopt;
    std::string text;
    for (++at; at < line.size(); ++at) {
        const char c = line[at];
        if (c == '"') {
            ++at;
            return text;
        }
        // Taking the escaped character here keeps \" from ending the string. Only n is translated;
        // any other escaped character stands for itself.
        if (c == '\\' && at + 1 < line.size()) {
            const char e = line[++at];
            text += e == 'n' ? '\n' : e;
        } else {
            text += c;
        }
    }
    return std::nullopt;
}

// Strings joined by "|", each quoted when `quoted`.
std::optional<std::vector<std::string>> List(const std::string& line, std::size_t& at,
                                             bool quoted) {
    std::vector<std::string> items;
    for (;;) {
        if (quoted) {
            auto item = Quoted(line, at);
            if (!item) return std::nullopt;
            items.push_back(*item);
        } else {
            // An unquoted item ends at "|" or at the space before the next attribute, so
            // "press|focus text=" gives two items and leaves the cursor on the space. An empty
            // value gives one empty item, not an empty list.
            const auto end = line.find_first_of("| ", at);
            items.push_back(line.substr(at, end == std::string::npos ? end : end - at));
            at = end == std::string::npos ? line.size() : end;
        }
        if (at >= line.size() || line[at] != '|') return items;
        ++at;
    }
}

// Reads one node: two spaces of indent per level, the role, the quoted name, then key=value
// attributes. For a line of four spaces and push button "La A", roleAt is 4 and nameAt is 15, so
// the depth is 2 and the role is the 11 characters between. Roles may contain spaces, hence the
// search for a space followed by a quote.
std::optional<AccessibleNode> ParseLine(const std::string& line) {
    AccessibleNode node;
    const auto roleAt = line.find_first_not_of(' ');
    const auto nameAt = line.find(" \"");
    if (roleAt == std::string::npos || nameAt == std::string::npos || roleAt % 2 != 0)
        return std::nullopt;
    node.depth = static_cast<int>(roleAt / 2);
    node.role = line.substr(roleAt, nameAt - roleAt);
    std::size_t at = nameAt + 1;
    auto name = Quoted(line, at);
    if (!name) return std::nullopt;
    node.name = *name;
    // Each attribute is led by one space, and each value parser stops right after its value, where
    // the next space or the end must be. An unknown key fails the whole line, so a key added to
    // the probe has to be added here too.
    while (at < line.size()) {
        if (line[at++] != ' ') return std::nullopt;
        const auto equals = line.find('=', at);
        if (equals == std::string::npos) return std::nullopt;
        const std::string key = line.substr(at, equals - at);
        at = equals + 1;
        if (key == "actions") {
            auto actions = List(line, at, false);
            if (!actions) return std::nullopt;
            node.actions = *actions;
        } else if (key == "labelled-by") {
            auto labels = List(line, at, true);
            if (!labels) return std::nullopt;
            node.labelledBy = *labels;
        } else if (key == "description" || key == "text") {
            auto value = Quoted(line, at);
            if (!value) return std::nullopt;
            if (key == "text")
                node.text = *value;
            else
                node.description = *value;
        } else {
            return std::nullopt;
        }
    }
    return node;
}

} // namespace

std::optional<std::vector<AccessibleNode>> ParseTree(const std::string& printed, std::string* why) {
    // Empty output is a valid tree without nodes; a single unreadable line discards all the nodes
    // before it.
    std::vector<AccessibleNode> nodes;
    std::istringstream lines(printed);
    for (std::string line; std::getline(lines, line);) {
        auto node = ParseLine(line);
        if (!node) {
            *why = "the probe printed a line that is no node: " + line;
            return std::nullopt;
        }
        nodes.push_back(std::move(*node));
    }
    return nodes;
}

std::unique_ptr<AccessibilityBus> AccessibilityBus::Start(const VirtualDisplay& display,
                                                          std::string* why) {
    // The constructor is private, so std::make_unique cannot call it.
    auto bus = std::unique_ptr<AccessibilityBus>(new AccessibilityBus);
    bus->runtime_ = std::make_unique<TempDir>("a11y-bus");
    int address[2];
    if (::pipe2(address, O_CLOEXEC) != 0) {
        *why = "pipe failed";
        return nullptr;
    }
    // The accessibility bus is started by this bus on its first use and inherits its
    // environment: it names itself on this display and keeps its socket in this folder.
    const pid_t pid = Spawn({"dbus-daemon", "--session", "--nofork", "--print-address"},
                            {{"DISPLAY", display.name()},
                             {"XDG_RUNTIME_DIR", bus->runtime_->path().string()},
                             {"DBUS_SESSION_BUS_ADDRESS", ""},
                             {"AT_SPI_BUS_ADDRESS", ""}},
                            address[1], -1, /*ownGroup=*/true);
    ::close(address[1]);
    if (pid < 0) {
        ::close(address[0]);
        *why = "dbus-daemon could not be started (is dbus-daemon installed?)";
        return nullptr;
    }
    bus->sessionBus_ = Process(pid, true);
    const auto deadline = Clock::now() + 10s;
    std::string line;
    // Polling in steps of 100 ms lets the loop notice a daemon that has died or the 10 s running
    // out. Reading single bytes stops exactly at the newline, without blocking for more. The
    // parent's copy of the write end is closed by now, so the daemon's exit can show up as end of
    // file.
    while (Clock::now() < deadline && bus->sessionBus_.Alive()) {
        pollfd p{address[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char c;
        if (::read(address[0], &c, 1) != 1 || c == '\n') break;
        line += c;
    }
    ::close(address[0]);
    if (line.empty()) {
        *why = "dbus-daemon did not say its address";
        return nullptr;
    }
    bus->sessionAddress_ = line;

    // Asking for the accessibility bus's address starts it, before any client needs it.
    const RunResult reply = Run({"dbus-send", "--session", "--print-reply=literal",
                                 "--dest=org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus.GetAddress"},
                                {{"DBUS_SESSION_BUS_ADDRESS", bus->sessionAddress_}}, 20s);
    // The literal reply is padded with blanks, which must not get into the address handed on
    // through the environment.
    bus->accessibilityAddress_ = Trimmed(reply.out);
    if (reply.exitCode != 0 || bus->accessibilityAddress_.empty()) {
        *why = "the session bus did not start the accessibility bus (at-spi-bus-launcher, from "
               "at-spi2-core): " +
               (reply.exitCode < 0 ? std::string("dbus-send could not run (dbus-bin)")
                                   : Trimmed(reply.err));
        return nullptr;
    }
    // A trial run over the whole path, so that missing bindings or an unreadable bus are reported
    // here and not by the first lookup. For missing bindings the probe's own message is passed on
    // as it is.
    const RunResult apps = bus->Probe({"apps"});
    if (apps.exitCode != 0) {
        *why = apps.exitCode == kProbeHasNoBindings
                   ? Trimmed(apps.err)
                   : "the probe cannot read the accessibility bus: " + ProbeWords(apps);
        return nullptr;
    }
    return bus;
}

std::map<std::string, std::string> AccessibilityBus::probeEnv() const {
    // Unlike the program under test, the probe is given both addresses directly.
    return {{"DBUS_SESSION_BUS_ADDRESS", sessionAddress_},
            {"AT_SPI_BUS_ADDRESS", accessibilityAddress_}};
}

std::map<std::string, std::string> AccessibilityBus::programEnv() const {
    // Qt describes its widgets on the bus only when it is told a reader is there. It finds
    // the accessibility bus through the session bus: Qt 6.4 given the address itself never
    // appears on it.
    return {{"DBUS_SESSION_BUS_ADDRESS", sessionAddress_},
            {"AT_SPI_BUS_ADDRESS", ""},
            {"NO_AT_BRIDGE", ""},
            {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"}};
}

RunResult AccessibilityBus::Probe(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{kPython, KLAVETTA_ATSPI_PROBE};
    argv.insert(argv.end(), args.begin(), args.end());
    // Above the probe's own deadline for a node (20 s).
    return Run(argv, probeEnv(), 40s);
}

std::optional<std::vector<AccessibleNode>> AccessibilityBus::Tree(pid_t pid,
                                                                  const std::string& roleAndName,
                                                                  std::string* printed,
                                                                  std::string* why) const {
    // *printed is set whenever the probe succeeds, even if its lines then fail to parse; *why
    // comes from the probe or from the parser, whichever failed.
    const RunResult r = Probe({"tree", std::to_string(pid), roleAndName});
    if (r.exitCode != 0) {
        *why = ProbeWords(r);
        return std::nullopt;
    }
    *printed = r.out;
    return ParseTree(r.out, why);
}

bool AccessibilityBus::Press(pid_t pid, const std::string& roleAndName, std::string* why) const {
    const RunResult r = Probe({"press", std::to_string(pid), roleAndName});
    // *why is written only on failure, so a caller's earlier text survives a successful press.
    if (r.exitCode != 0) *why = ProbeWords(r);
    return r.exitCode == 0;
}

std::unique_ptr<AccessibilityBus::TextWatch>
AccessibilityBus::WatchText(const std::string& roleAndName, const std::string& awaited,
                            std::chrono::milliseconds timeout, std::string* why) const {
    auto watch = std::unique_ptr<TextWatch>(new TextWatch);
    // The file name is fixed, so two watches on the same bus would share one file.
    watch->output_ = runtime_->path() / "watch.txt";
    // The probe takes its timeout in seconds; dividing as a double keeps the fraction, so 1500 ms
    // becomes "1.500000".
    const auto seconds = std::to_string(static_cast<double>(timeout.count()) / 1000.0);
    const pid_t pid =
        StartProcess({kPython, KLAVETTA_ATSPI_PROBE, "watch", roleAndName, awaited, seconds},
                     probeEnv(), watch->output_);
    if (pid < 0) {
        *why = "the probe could not start";
        return nullptr;
    }
    watch->probe_ = Process(pid, false);
    // The probe says so once the registry has its listener: from then on a program that
    // starts is told to send what it hears.
    if (!WaitForCondition(
            [&] {
                // The newline is part of the match so that a half-written line does not count. A
                // probe that dies also ends the wait, which is why the text is looked for once
                // more afterwards.
                return ReadText(watch->output_).find("listening\n") != std::string::npos ||
                       !watch->probe_.Alive();
            },
            20s, 10ms) ||
        ReadText(watch->output_).find("listening\n") == std::string::npos) {
        *why = "the probe did not start listening: " + ReadText(watch->output_);
        return nullptr;
    }
    return watch;
}

std::optional<std::vector<std::string>>
AccessibilityBus::TextWatch::Wait(std::chrono::milliseconds timeout, std::string* why) {
    // The probe's exit code 0 is the sign that the awaited text came. This timeout is separate
    // from the one given to WatchText: if it runs out first, the probe is still running and the
    // other message is used.
    const bool ended = probe_.WaitForEnd(timeout);
    const std::string said = ReadText(output_);
    if (!ended || ExitCodeOf(probe_.status()) != 0) {
        *why = ended ? "the awaited text never came; the probe said:\n" + said
                     : "the probe did not end in time; it said:\n" + said;
        return std::nullopt;
    }
    std::vector<std::string> texts;
    std::istringstream lines(said);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("inserted ", 0) != 0) continue;
        // "inserted " is 9 characters long, so the cursor starts on the opening quote. Other
        // lines, such as "listening", are skipped.
        std::size_t at = 9;
        if (auto text = Quoted(line, at)) texts.push_back(*text);
    }
    return texts;
}

} // namespace e2e
