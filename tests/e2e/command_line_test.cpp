// The program started from a terminal: its command line, and what it says when the
// display or the audio driver is missing. None of these needs an X server.
#include "played.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

namespace e2e {
namespace {

// No display at all, and nothing that could choose one.
const std::map<std::string, std::string> kNoDisplay = {
    {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}};

// env is taken by value, so the caller's map (often the shared kNoDisplay) stays as it was. Where
// both maps hold a name, the value in more wins: With(kNoDisplay, {{"DISPLAY", ":4242"}}) keeps
// the two other variables blank and sets DISPLAY to ":4242".
std::map<std::string, std::string> With(std::map<std::string, std::string> env,
                                        const std::map<std::string, std::string>& more) {
    for (const auto& [name, value] : more) env[name] = value;
    return env;
}

// args holds only what a user would type after the program's name; the path of the built program
// is put in front of it as argv[0].
RunResult Klavetta(const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env) {
    std::vector<std::string> argv{BuiltPrograms().klavetta};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv, env, 30s);
}

// The text cut at its newlines, which are dropped. A last newline adds no empty line, but blank
// lines inside are kept: "a\n\nb\n" gives "a", "" and "b". Empty text gives no lines at all, so a
// caller must check the size before it indexes.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A display number no X server listens on.
std::string UnusedDisplay() {
    // An X server's local socket is the file X<n> in this folder, so the first number without such
    // a file is taken: if X4242 exists, the answer is ":4243".
    for (int n = 4242;; ++n)
        if (!std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)))
            return ":" + std::to_string(n);
}

// One row of the table below. The rows are filled in by position, so a new field or another order
// here means changing each of them.
struct Case {
    // Free text, but it becomes part of the test's name once its punctuation and blanks are
    // underscores; two rows must still differ after that.
    const char* name;
    std::vector<std::string> args;
    // Laid over kNoDisplay, so a row lists only what it adds or changes.
    std::map<std::string, std::string> env;
    int exitCode;
    // Each must appear in standard output (out) or standard error (err).
    std::vector<std::string> out;
    std::vector<std::string> err;
};

// Named in test listings by its name alone.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// Holds no state of its own; it is there to hand each Case to the test body through GetParam().
class CommandLine : public ::testing::TestWithParam<Case> {};

// Every case runs without a display: none of these may need one.
TEST_P(CommandLine, EndsWithItsCodeAndWords) {
    const Case& c = GetParam();
    const RunResult r = Klavetta(c.args, With(kNoDisplay, c.env));
    Report(std::string(c.name) + ": exit " + std::to_string(r.exitCode) + "; stdout [" + r.out +
           "]; stderr [" + r.err + "]");
    EXPECT_EQ(r.exitCode, c.exitCode);
    // These are searches, not whole comparisons, and an empty list asks nothing of its stream: the
    // help row, for one, does not require standard error to be empty.
    for (const auto& words : c.out)
        EXPECT_NE(r.out.find(words), std::string::npos) << "stdout lacks: " << words;
    for (const auto& words : c.err)
        EXPECT_NE(r.err.find(words), std::string::npos) << "stderr lacks: " << words;
    // None of them gets as far as opening a window, let alone Qt's advice to reinstall.
    EXPECT_EQ(r.err.find("Reinstalling"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("platform plugin"), std::string::npos) << r.err;
}

// Rows whose answer depends on the audio driver name it in SDL_AUDIODRIVER, so that the machine's
// own sound setup has no say. KLAVETTA_VERSION is a string literal joined to its neighbours when
// compiled, so a new version needs no change here.
INSTANTIATE_TEST_SUITE_P(
    WithoutADisplay, CommandLine,
    ::testing::Values(
        Case{"help",
             {"--help"},
             {},
             0,
             {"Usage: ", "--help", "--version", "--list-devices", "--device <NAME>",
              "--measure-latency", "--find-minbuf", "--json", "--input <SOURCE>", "--list-inputs",
              "--buffer <MS>", "--step-seconds <S>"},
             {}},
        Case{"version", {"--version"}, {}, 0, {"klavetta " KLAVETTA_VERSION "\n"}, {}},
        Case{"unknown option", {"--frobnicate"}, {}, 1, {}, {"Unknown option 'frobnicate'"}},
        Case{"an option of Qt's own",
             {"-platform", "offscreen", "--version"},
             {},
             0,
             {"klavetta " KLAVETTA_VERSION "\n"},
             {}},
        Case{"device without a name", {"--device"}, {}, 1, {}, {"Missing value after '--device'"}},
        Case{"stray argument", {"song.wav"}, {}, 1, {}, {"song.wav"}},
        Case{"unknown device",
             {"--device", "Nowhere Speakers"},
             {{"SDL_AUDIODRIVER", "disk"}},
             1,
             {},
             {"\"Nowhere Speakers\"", "--list-devices"}},
        Case{"devices of a driver that does not exist",
             {"--list-devices"},
             {{"SDL_AUDIODRIVER", "bogus"}},
             1,
             {},
             {"bogus"}},
        Case{"a measurement's option alone",
             {"--json"},
             {},
             1,
             {},
             {"--json goes with --measure-latency or --find-minbuf"}},
        Case{"both measurements at once",
             {"--measure-latency", "--find-minbuf"},
             {},
             1,
             {},
             {"one at a time"}},
        Case{"a buffer that is no number",
             {"--measure-latency", "--buffer", "lots"},
             {},
             1,
             {},
             {"--buffer takes a whole number of ms from 1 to 5000, not 'lots'"}},
        Case{"a buffer that is no whole number",
             {"--measure-latency", "--buffer", "1.5"},
             {},
             1,
             {},
             {"--buffer takes a whole number of ms from 1 to 5000, not '1.5'"}},
        Case{"the device list in JSON",
             {"--list-devices", "--json"},
             {{"SDL_AUDIODRIVER", "disk"}},
             1,
             {},
             {"--json goes with --measure-latency or --find-minbuf"}},
        Case{"a step too short",
             {"--find-minbuf", "--step-seconds", "0.1"},
             {},
             1,
             {},
             {"--step-seconds takes seconds from 0.5 to 600, not '0.1'"}},
        Case{"steps without the search",
             {"--measure-latency", "--step-seconds", "2"},
             {},
             1,
             {},
             {"--step-seconds goes with --find-minbuf"}},
        // SDL's drivers have no monitor: nothing to hear on, said plainly.
        Case{"latency where nothing records",
             {"--measure-latency"},
             {{"SDL_AUDIODRIVER", "dummy"}},
             1,
             {},
             {"klavetta: the latency was not measured: ", "records from no input"}},
        Case{"the search in JSON where nothing records",
             {"--find-minbuf", "--json"},
             {{"SDL_AUDIODRIVER", "dummy"}},
             1,
             {"{\"measured\": false, \"error\": "},
             {"records from no input"}},
        Case{"inputs of a driver that records nothing",
             {"--list-inputs"},
             {{"SDL_AUDIODRIVER", "dummy"}},
             1,
             {},
             {"klavetta: the audio driver lists no inputs: ", "records from no input"}}),
    [](const ::testing::TestParamInfo<Case>& info) {
        // GoogleTest takes only letters, digits and underscores in a parameter's name, and each
        // name once per suite. "an option of Qt's own" becomes "an_option_of_Qt_s_own".
        std::string name = info.param.name;
        // The loop edits name in place through the reference. The cast matters because isalnum is
        // undefined for a negative char, which a non-ASCII byte can be.
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

TEST(CommandLineDevices, TheDiskDriverListsItsOneDeviceAsTheDefault) {
    const RunResult r =
        Klavetta({"--list-devices"}, With(kNoDisplay, {{"SDL_AUDIODRIVER", "disk"}}));
    Report("--list-devices on the disk driver: [" + r.out + "]");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The whole list is compared, so a second device or any extra line on standard output fails as
    // well.
    EXPECT_EQ(Lines(r.out), std::vector<std::string>{"System audio output device (default)"});
    // Only the program's own messages are ruled out here; a line from a library on standard error
    // would pass.
    EXPECT_EQ(r.err.find("klavetta:"), std::string::npos) << r.err;
}

TEST(NoDisplay, OnePlainLineNamesTheDisplayTriedAndTheExitCodeIs1) {
    // Asked for once, because the same number has to stand both in what the program is given and
    // in the line expected back.
    const std::string unused = UnusedDisplay();
    TempDir runtime("no-display"); // a desktop session has one; the Wayland client needs it
    // Each row gives arguments, extra environment and the full line expected. In the last row
    // DISPLAY is set but Wayland was asked for, so the line states DISPLAY's value without saying
    // that it does not answer.
    const struct {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string line;
    } cases[] = {
        {{},
         {},
         "klavetta: no display to open the window on (neither WAYLAND_DISPLAY nor DISPLAY is set)"},
        {{},
         {{"DISPLAY", unused}},
         "klavetta: no display to open the window on (WAYLAND_DISPLAY is not set, DISPLAY=" +
             unused + " does not answer)"},
        {{"-display", unused},
         {},
         "klavetta: no display to open the window on (WAYLAND_DISPLAY is not set, -display " +
             unused + " does not answer)"},
        // Wayland asked for, and no compositor there.
        {{},
         {{"QT_QPA_PLATFORM", "wayland"},
          {"WAYLAND_DISPLAY", "klavetta-none"},
          {"XDG_RUNTIME_DIR", runtime.path().string()}},
         "klavetta: no display to open the window on (WAYLAND_DISPLAY=klavetta-none does not "
         "answer, DISPLAY is not set)"},
        {{},
         {{"QT_QPA_PLATFORM", "wayland"},
          {"DISPLAY", unused},
          {"XDG_RUNTIME_DIR", runtime.path().string()}},
         "klavetta: no display to open the window on (WAYLAND_DISPLAY is not set, DISPLAY=" +
             unused + ")"},
    };
    for (const auto& c : cases) {
        // The order of the layers counts: displays are blanked first, the dummy driver then keeps
        // real sound servers out of the matter, and the row comes last so that it can put a
        // display variable back.
        const RunResult r =
            Klavetta(c.args, With(With(kNoDisplay, {{"SDL_AUDIODRIVER", "dummy"}}), c.env));
        Report("no display: exit " + std::to_string(r.exitCode) + ", stderr [" + r.err + "]");
        EXPECT_EQ(r.exitCode, 1);
        // Comparing the whole list demands exactly this one line: a further message from Qt or
        // another library would fail the row.
        EXPECT_EQ(Lines(r.err), std::vector<std::string>{c.line});
    }
}

// No sound server anywhere and ALSA with no device at all (an empty configuration, so that a
// machine's own sound card cannot answer): each server tried is named with where it was
// looked for, in one line, and none of the ALSA library's own lines reach the terminal.
TEST(NoServer, OneLineNamesEachServerTriedAndWhereAndTheExitCodeIs1) {
    TempDir runtime("no-server");
    // A runtime folder is expected to be open to its owner alone (mode 0700). Qt can warn on
    // standard error about any other mode, and the rows below allow just one line there.
    std::filesystem::permissions(runtime.path(), std::filesystem::perms::owner_all);
    const auto alsaConfig = runtime.path() / "alsa.conf";
    // Opening the file for writing creates it, and the temporary stream closes at the end of the
    // statement, so the empty configuration exists before the first run.
    std::ofstream(alsaConfig).flush();
    const std::string rt = runtime.path().string();
    // The runtime folder holds no sockets, so the servers' usual places in it lead nowhere. The
    // blank entries stand against a server or driver chosen in the shell that runs the tests.
    const std::map<std::string, std::string> nowhere = {{"XDG_RUNTIME_DIR", rt},
                                                        {"PULSE_SERVER", ""},
                                                        {"PIPEWIRE_REMOTE", ""},
                                                        {"SDL_AUDIODRIVER", ""},
                                                        {"ALSA_CONFIG_PATH", alsaConfig.string()}};
    // Both texts stop at the colon: where each server was looked for is checked, while the reason
    // that follows is left open.
    const std::string pulseAt = "PulseAudio at " + rt + "/pulse/native: ";
    const std::string pipeWireAt = "PipeWire at " + rt + "/pipewire-0: ";
    // The first three rows leave the driver open, so PulseAudio and PipeWire must both be named.
    // The last two choose PulseAudio, so PipeWire must not be mentioned at all.
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::vector<std::string> words; // all in the one line
        const char* absent;             // nullptr: nothing to be missing
    } cases[] = {
        {"listing, each in turn",
         {"--list-devices"},
         {},
         {"klavetta: the audio driver lists no output devices: no sound server answers (", pulseAt,
          pipeWireAt, "SDL found no output", "SDL_AUDIODRIVER"},
         nullptr},
        {"measuring, each in turn",
         {"--measure-latency"},
         {},
         {"klavetta: the latency was not measured: ", pulseAt, pipeWireAt,
          "measuring hears the output on a PulseAudio or PipeWire server"},
         nullptr},
        {"the search, each in turn",
         {"--find-minbuf"},
         {},
         {"klavetta: the shortest buffer was not found: ", pulseAt, pipeWireAt},
         nullptr},
        {"listing, PulseAudio chosen",
         {"--list-devices"},
         {{"SDL_AUDIODRIVER", "pulseaudio"}},
         {"klavetta: the audio driver lists no output devices: no sound server answers (", pulseAt},
         "PipeWire at"},
        {"listing, PulseAudio chosen at PULSE_SERVER",
         {"--list-devices"},
         {{"SDL_AUDIODRIVER", "pulseaudio"}, {"PULSE_SERVER", "unix:" + rt + "/elsewhere"}},
         {"no sound server answers (PulseAudio at PULSE_SERVER=unix:" + rt + "/elsewhere: "},
         "PipeWire at"},
    };
    for (const auto& c : cases) {
        // The row's own environment goes on last, so that a row can replace the blank
        // SDL_AUDIODRIVER and PULSE_SERVER set in nowhere.
        const RunResult r = Klavetta(c.args, With(With(kNoDisplay, nowhere), c.env));
        Report(std::string(c.name) + ": exit " + std::to_string(r.exitCode) + ", stderr [" + r.err +
               "]");
        EXPECT_EQ(r.exitCode, 1) << c.name;
        const auto lines = Lines(r.err);
        // ASSERT rather than EXPECT, since lines[0] is read next and would not exist for empty
        // output. A stray line from the ALSA library would make the count 2 and fail here too.
        ASSERT_EQ(lines.size(), 1u) << c.name << ":\n" << r.err;
        for (const auto& words : c.words)
            EXPECT_NE(lines[0].find(words), std::string::npos) << c.name << " lacks: " << words;
        // Searching a string for a null pointer is undefined, so rows without a forbidden text
        // must skip this check.
        if (c.absent) {
            EXPECT_EQ(lines[0].find(c.absent), std::string::npos) << c.name;
        }
    }
    // The window's start-up says the same reason, and the ALSA library stays quiet there too.
    const RunResult window = Klavetta({}, With(nowhere, {{"QT_QPA_PLATFORM", "offscreen"}}));
    Report("the window with no server: exit " + std::to_string(window.exitCode) + ", stderr [" +
           window.err + "]");
    EXPECT_EQ(window.exitCode, 1);
    EXPECT_NE(
        window.err.find("klavetta: the audio driver says: no sound server answers (" + pulseAt),
        std::string::npos)
        << window.err;
    // rfind with position 0 can match only at the start, so this is a "starts with" test. Several
    // lines are allowed here, unlike above, but each must carry the program's own prefix.
    for (const auto& line : Lines(window.err)) EXPECT_EQ(line.rfind("klavetta: ", 0), 0u) << line;
}

// The fatal path at start-up: the same "Error(...)" line, then the driver's own reason,
// which tells the two causes apart.
TEST(FatalPath, AnUnknownDriverAndAnUnwritableCaptureGiveDifferentReasons) {
    TempDir dir("fatal");
    // The folder in between is never created, so the disk driver cannot create its capture file
    // there.
    const auto missing = dir.path() / "no-such-folder" / "capture.raw";
    // Qt's offscreen platform needs no display, so start-up gets past the window and fails on the
    // audio.
    const std::map<std::string, std::string> offscreen = {{"QT_QPA_PLATFORM", "offscreen"}};
    const RunResult bogus = Klavetta({}, With(offscreen, {{"SDL_AUDIODRIVER", "bogus"}}));
    const RunResult unwritable =
        Klavetta({}, With(offscreen,
                          {{"SDL_AUDIODRIVER", "disk"}, {"SDL_DISKAUDIOFILE", missing.string()}}));
    // Gives the first line with the driver's prefix, or an empty string when there is none; the
    // loop below turns that empty string into a failure.
    const auto reason = [](const RunResult& r) {
        for (const auto& line : Lines(r.err))
            if (line.rfind("klavetta: the audio driver says: ", 0) == 0) return line;
        return std::string();
    };
    // Pointers, not copies, so that comparing r with &bogus can tell which run is being reported.
    for (const RunResult* r : {&bogus, &unwritable}) {
        Report(std::string(r == &bogus ? "SDL_AUDIODRIVER=bogus" : "capture in a missing folder") +
               ": exit " + std::to_string(r->exitCode) + ", stderr [" + r->err + "]");
        EXPECT_EQ(r->exitCode, 1);
        // Only the end of the error line is matched, so what stands inside its brackets is not
        // checked.
        EXPECT_NE(r->err.find("): Can't initialize device\n"), std::string::npos) << r->err;
        EXPECT_FALSE(reason(*r).empty()) << "no reason from the driver:\n" << r->err;
    }
    // Differing is not enough by itself: the next two checks also want each reason to name its own
    // cause, the driver's name or the path of the capture.
    EXPECT_NE(reason(bogus), reason(unwritable));
    EXPECT_NE(reason(bogus).find("bogus"), std::string::npos) << reason(bogus);
    EXPECT_NE(reason(unwritable).find(missing.string()), std::string::npos) << reason(unwritable);
}

// The manual page's text with roff's font changes and escapes taken out.
std::string PlainRoff(std::string text) {
    // Turns "\fB\-\-device\fR" into "--device". Only these three kinds of escape are known: any
    // other one used in the compared parts of the page stays in the text and shows up as a
    // difference from --help.
    text = std::regex_replace(text, std::regex(R"(\\f[BIRP])"), "");
    text = std::regex_replace(text, std::regex(R"(\\-)"), "-");
    text = std::regex_replace(text, std::regex(R"(\\\(dq)"), "\"");
    return text;
}

// Each run of blanks and newlines becomes one blank, so two texts wrapped at different widths
// compare equal: "  a\n   b " gives "a b". After that at most one blank is left at either end. The
// second emptiness check is needed because text of blanks alone is already empty by then.
std::string Collapsed(const std::string& text) {
    std::string out = std::regex_replace(text, std::regex(R"(\s+)"), " ");
    if (!out.empty() && out.front() == ' ') out.erase(0, 1);
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// Option (as "-h, --help" or "--device NAME") to its description.
using Options = std::map<std::string, std::string>;

// Reads the lines after "Options:". One that looks like an option starts a new entry, and any
// other non-empty line continues the entry before it.
Options OptionsOfHelp(const std::string& help) {
    Options options;
    std::string current;
    bool inOptions = false;
    for (const std::string& line : Lines(help)) {
        if (line == "Options:") {
            inOptions = true;
            continue;
        }
        if (!inOptions || line.empty()) continue;
        std::smatch m;
        // Two blanks, a dash, then the option up to the first gap of two or more blanks. Single
        // blanks stay in the option, so "  --buffer <MS>  Some text" splits into "--buffer <MS>"
        // and "Some text". The lazy match matters: a greedy one would run on to a later double
        // blank inside the description.
        if (std::regex_match(line, m, std::regex(R"(  (-\S.*?)  +(\S.*))"))) {
            // The manual page writes the value's name without angle brackets, so "--buffer <MS>"
            // is stored as "--buffer MS" to give both sides the same key.
            current = std::regex_replace(m[1].str(), std::regex("[<>]"), "");
            options[current] = m[2];
        } else if (!current.empty()) {
            options[current] += " " + line;
        }
    }
    // Done once all lines are joined, since continuation lines bring their indentation with them.
    for (auto& [option, description] : options) description = Collapsed(description);
    return options;
}

struct ManPage {
    std::string header;      // the .TH line
    std::string description; // the first paragraph of DESCRIPTION
    Options options;
};

// Goes through the page line by line, remembering the current section and, under OPTIONS, whether
// the next line is an option's tag. Sections other than DESCRIPTION and OPTIONS are passed over.
ManPage ReadManPage(const std::string& roff) {
    ManPage page;
    std::string section, current;
    bool term = false, firstParagraph = true;
    for (const std::string& line : Lines(roff)) {
        // Must come first: a comment also starts with a dot, and would otherwise end the first
        // paragraph of DESCRIPTION.
        if (line.rfind(".\\\"", 0) == 0) continue; // a comment
        if (line.rfind(".TH ", 0) == 0) page.header = PlainRoff(line);
        if (line.rfind(".SH ", 0) == 0) {
            section = line.substr(4);
            continue;
        }
        if (section == "DESCRIPTION") {
            // Any request ends the paragraph for good, so the text to be compared has to follow
            // the section's heading directly.
            if (line.rfind(".", 0) == 0)
                firstParagraph = false;
            else if (firstParagraph)
                page.description += " " + PlainRoff(line);
        } else if (section == "OPTIONS") {
            // In roff, .TP makes the next line the tag and the lines after it the indented text.
            // Other requests are not recognised in this section and would be read as part of a
            // description.
            if (line == ".TP") {
                term = true;
            } else if (term) {
                current = Collapsed(PlainRoff(line));
                // Indexing the map creates the entry, so an option without any text under it still
                // counts when the two maps are compared.
                page.options[current];
                term = false;
            } else if (!current.empty()) {
                page.options[current] += " " + PlainRoff(line);
            }
        }
    }
    page.description = Collapsed(page.description);
    for (auto& [option, description] : page.options) description = Collapsed(description);
    return page;
}

// The manual page installed with the program says what --help says, option by option and
// word for word, and carries the version --version prints.
TEST(ManualPage, AgreesWithHelpAndVersion) {
    std::ifstream in(KLAVETTA_MAN_PAGE);
    ASSERT_TRUE(in) << "no manual page at " << KLAVETTA_MAN_PAGE;
    std::stringstream roff;
    roff << in.rdbuf();
    const ManPage page = ReadManPage(roff.str());
    const RunResult help = Klavetta({"--help"}, kNoDisplay);
    const RunResult version = Klavetta({"--version"}, kNoDisplay);
    // Both runs must have succeeded before their output is parsed, or the comparisons below would
    // report misleading differences.
    ASSERT_EQ(help.exitCode, 0);
    ASSERT_EQ(version.exitCode, 0);

    const Options fromHelp = OptionsOfHelp(help.out);
    // Keeps the comparison from passing on nothing: if the layout of --help changed and no option
    // were recognised, an empty map could equal an equally empty one.
    ASSERT_GE(fromHelp.size(), 5u) << help.out;
    std::string names;
    for (const auto& [option, description] : fromHelp) names += "[" + option + "] ";
    Report("options in --help and the manual page: " + names);
    // Map equality works both ways: an option missing on either side fails, as does any difference
    // in wording.
    EXPECT_EQ(page.options, fromHelp);
    const auto helpLines = Lines(help.out);
    ASSERT_GE(helpLines.size(), 2u);
    // The second line of --help is taken as the program's description, after the usage line, so
    // the whole first paragraph of the page has to match that single line.
    EXPECT_EQ(page.description, helpLines[1]);
    const std::string versionLine = Lines(version.out).at(0);
    // The quotation marks are part of the search, so the version must fill a whole quoted field of
    // the .TH line: "klavetta 1.2" would not be found in "klavetta 1.20".
    EXPECT_NE(page.header.find("\"" + versionLine + "\""), std::string::npos)
        << page.header << " does not carry " << versionLine;
}

} // namespace
} // namespace e2e
