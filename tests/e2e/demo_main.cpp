// Records a demo of Klavetta where no display answers: the program runs on a virtual X
// display with its sound captured by SDL's disk driver, a short phrase is played on its keys
// (plain, with Echo, then with Reverb as well), and the result is left as klavetta-demo.wav
// and klavetta-demo.png in the current folder (or $KLAVETTA_DEMO_DIR). Whatever goes wrong
// once the recording has begun, the sound recorded so far is kept.
#include "session.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <iostream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kEcho = 3;
constexpr int kReverb = 6;
// Do Mi Sol Do and back down; a last Do, held longer, ends each phrase.
constexpr int kPhrase[] = {0, 4, 7, 12, 7, 4};
constexpr auto kNoteHeld = 220ms;
constexpr auto kBetweenNotes = 30ms;
constexpr auto kLastNoteHeld = 600ms;

// SIGINT or SIGTERM, once one has come: the demo stops playing and saves what it has.
volatile std::sig_atomic_t gStopSignal = 0;

extern "C" void NoteStopSignal(int signal) {
    gStopSignal = signal;
}

// Sleeps; false, at once, when a signal asks the demo to stop.
bool Pause(std::chrono::milliseconds length) {
    const auto end = Clock::now() + length;
    while (!gStopSignal) {
        const auto left = end - Clock::now();
        if (left <= Clock::duration::zero()) return true;
        std::this_thread::sleep_for(std::min<Clock::duration>(left, 10ms));
    }
    return false;
}

bool InPath(const std::string& tool) {
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "";
    for (std::size_t from = 0; from <= folders.size();) {
        std::size_t to = folders.find(':', from);
        if (to == std::string::npos) to = folders.size();
        const fs::path folder = folders.substr(from, to - from);
        if (!folder.empty() && ::access((folder / tool).c_str(), X_OK) == 0) return true;
        from = to + 1;
    }
    return false;
}

// The output folder, made when missing; it must take files, or the demo stops before it
// records anything (nullopt, with one line on standard error).
std::optional<fs::path> OutputFolder() {
    const char* chosen = std::getenv("KLAVETTA_DEMO_DIR");
    std::error_code ec;
    fs::path dir = fs::absolute(chosen && *chosen ? fs::path(chosen) : fs::current_path());
    fs::path resolved = fs::weakly_canonical(dir, ec);
    dir = ec ? dir.lexically_normal() : resolved;
    if (!dir.has_filename() && dir != dir.root_path()) dir = dir.parent_path();
    if (!fs::is_directory(dir, ec)) {
        fs::create_directories(dir, ec);
        if (ec) {
            std::cerr << "demo: cannot create the output folder " << dir.string() << ": "
                      << ec.message() << "\n";
            return std::nullopt;
        }
    }
    const fs::path probe = dir / (".klavetta-demo-probe." + std::to_string(::getpid()));
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::cerr << "demo: cannot write into the output folder " << dir.string() << ": "
                  << std::strerror(errno) << "\n";
        return std::nullopt;
    }
    ::close(fd);
    fs::remove(probe, ec);
    return dir;
}

// The capture, from the moment the program starts until it is saved as the WAV. The raw
// file lies beside the WAV, so that no failure can take it away with a temporary folder.
class Recording {
public:
    Recording(fs::path raw, fs::path wav) : raw_(std::move(raw)), wav_(std::move(wav)) {}
    ~Recording() {
        if (!saved_) Save();
    }
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    std::unique_ptr<e2e::Program> program;

    // Ends the program (SIGTERM completes its capture) and turns the capture into the WAV;
    // the raw capture stays where the WAV cannot be written. False when no WAV came.
    bool Save() {
        saved_ = true;
        if (program) {
            program->Terminate(20s);
            program.reset();
        }
        std::error_code ec;
        const auto bytes = fs::file_size(raw_, ec);
        if (ec || bytes == 0) {
            fs::remove(raw_, ec);
            std::cerr << "demo: nothing was recorded\n";
            return false;
        }
        const std::string& raw2wav = e2e::BuiltPrograms().raw2wav;
        const e2e::RunResult converted = e2e::Run({raw2wav, raw_.string(), wav_.string()}, {}, 60s);
        if (converted.exitCode == 0) {
            fs::remove(raw_, ec);
            return true;
        }
        std::cerr << "demo: the sound could not be written as " << wav_.string() << ":\n"
                  << (converted.err.empty() ? raw2wav + " did not finish\n" : converted.err)
                  << "demo: the recording is kept, raw: " << raw_.string()
                  << " (16-bit stereo, 44100 Hz);\n"
                  << "      " << raw2wav << " " << raw_.string()
                  << " <file.wav> turns it into a WAV\n";
        return false;
    }

private:
    fs::path raw_;
    fs::path wav_;
    bool saved_ = false;
};

bool HoldKey(e2e::Program& program, int tag, std::chrono::milliseconds held) {
    program.Press(e2e::KeyCentre(tag));
    const bool played = Pause(held);
    program.Release();
    return played;
}

bool PhraseWithoutItsEnd(e2e::Program& program) {
    for (int tag : kPhrase)
        if (!HoldKey(program, tag, kNoteHeld) || !Pause(kBetweenNotes)) return false;
    return true;
}

bool Phrase(e2e::Program& program) {
    return PhraseWithoutItsEnd(program) && HoldKey(program, kPhrase[0], kLastNoteHeld);
}

// The three phrases, with the screenshot during the last; false when a signal stopped it.
bool Play(e2e::Program& program, const fs::path& png, bool* shot) {
    if (!Pause(300ms) || !Phrase(program) || !Pause(500ms)) return false;
    std::cout << "  phrase played; switching Echo on" << std::endl;
    program.Click(e2e::EffectBox(kEcho));
    if (!Phrase(program) || !Pause(1600ms)) return false;
    std::cout << "  phrase with Echo played; switching Reverb on" << std::endl;
    program.Click(e2e::EffectBox(kReverb));
    // The screenshot shows both boxes checked and the last key held down.
    if (!PhraseWithoutItsEnd(program)) return false;
    program.Press(e2e::KeyCentre(kPhrase[0]));
    if (!Pause(300ms)) return false;
    std::string why;
    *shot = program.Screenshot(png, &why);
    if (!*shot) std::cerr << "demo: the screenshot failed:\n" << why;
    if (!Pause(300ms)) return false;
    program.Release();
    return Pause(2500ms);
}

int RecordDemo() {
    const auto dir = OutputFolder();
    if (!dir) return 1;
    const fs::path wav = *dir / "klavetta-demo.wav";
    const fs::path png = *dir / "klavetta-demo.png";
    const e2e::Programs& built = e2e::BuiltPrograms();
    for (const std::string& program : {built.klavetta, built.raw2wav, built.xgrab}) {
        if (::access(program.c_str(), X_OK) != 0) {
            std::cerr << "demo: " << program << " was not built\n";
            return 1;
        }
    }
    for (const char* tool : {"Xvfb", "xdotool"}) {
        if (!InPath(tool)) {
            std::cerr << "demo: " << tool << " is missing (make deps installs it)\n";
            return 1;
        }
    }

    std::cout << "Recording a demo under a virtual display instead." << std::endl;
    std::string why;
    const auto display = e2e::VirtualDisplay::Start(&why);
    if (!display) {
        std::cerr << "demo: " << why << "\n";
        return 1;
    }
    const e2e::TempDir work("demo");
    // A name of its own, so that it overwrites no recording kept before.
    std::string raw = (*dir / "klavetta-demo-XXXXXX.raw").string();
    const int rawFd = ::mkstemps(raw.data(), 4);
    if (rawFd < 0) {
        std::cerr << "demo: cannot make the capture file in " << dir->string() << ": "
                  << std::strerror(errno) << "\n";
        return 1;
    }
    ::close(rawFd);
    Recording recording(raw, wav);
    recording.program =
        e2e::Program::Start(*display, {work.path() / "klavetta.log", raw, {}, {}, {}}, &why);
    if (!recording.program) {
        std::cerr << "demo: " << why << "\n";
        return 1;
    }
    bool shot = false;
    if (!Play(*recording.program, png, &shot)) {
        if (recording.Save())
            std::cerr << "demo: stopped by a signal; what was recorded is in " << wav.string()
                      << "\n";
        return 128 + gStopSignal;
    }
    // SIGTERM closes the window the way a desktop would; the capture is then complete.
    if (!recording.Save()) return 1;

    std::error_code ec;
    const auto seconds =
        (fs::file_size(wav, ec) - 44) / e2e::kBytesPerFrame / static_cast<unsigned>(e2e::kRateHz);
    std::cout << "\nDemo recorded (no display was available to open the window):\n"
              << "  sound:      " << wav.string() << "  (" << seconds
              << " s, 16-bit stereo, 44100 Hz)\n";
    if (shot) std::cout << "  screenshot: " << png.string() << "\n";
    std::cout << "Play the sound with:  aplay " << wav.string() << "   (or paplay " << wav.string()
              << ", or any audio player)" << std::endl;
    return shot ? 0 : 1;
}

} // namespace

int main(int argc, char*[]) {
    if (argc > 1) {
        std::cerr << "usage: klavetta-demo (it records into $KLAVETTA_DEMO_DIR, or the current "
                     "folder)\n";
        return 2;
    }
    struct sigaction stop {};
    stop.sa_handler = NoteStopSignal;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    try {
        return RecordDemo();
    } catch (const std::exception& e) {
        std::cerr << "demo: " << e.what() << "\n";
        return 1;
    }
}
