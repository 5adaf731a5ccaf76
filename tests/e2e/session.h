// The pieces of a session in which the real program is played as a user plays it: a
// virtual X display, the program on it with its sound captured to a file, the mouse and
// keyboard driven through xdotool, the clipboard read with xclip and the window read back
// as a PNG.
#pragma once

#include "capture.h"
#include "layout.h"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;

// Paths of the programs under test, set by the build.
struct Programs {
    std::string klavetta;
    std::string xgrab;
    std::string raw2wav;
};
const Programs& BuiltPrograms();

// The result of a helper program run to its end.
struct RunResult {
    int exitCode = -1; // -1 when it did not end in time or could not start
    std::string out;
    std::string err;
};

// Runs a program with extra environment variables and waits for it (killing it after
// the timeout); its standard output and standard error are returned.
RunResult Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
              std::chrono::milliseconds timeout = 20s);

// Spawns argv[0] (searched in PATH) with extra environment variables (an empty value
// removes one), standard input from /dev/null, standard output to outFd and standard error
// to errFd (-1: /dev/null), in a process group of its own when ownGroup (so that whatever
// it starts can be ended with it); the process id, or -1.
pid_t Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            int outFd, int errFd, bool ownGroup = false);
// Starts a program with extra environment variables (an empty value removes one), its
// standard output and error going to `log`; the process id, or -1.
pid_t StartProcess(const std::vector<std::string>& argv,
                   const std::map<std::string, std::string>& env, const std::filesystem::path& log);
// Waits for a child to end: its exit code, 128 + the signal's number when a signal ended it,
// or -1 when it did not end within the timeout (it is then killed).
int WaitForExit(pid_t pid, std::chrono::milliseconds timeout);
// The exit code in a wait status, 128 + the signal's number when a signal ended it, or -1.
int ExitCodeOf(int status);
// The whole of a file ("" when it cannot be read).
std::string ReadText(const std::filesystem::path& path);
// Checks the condition every `poll` until it holds (true) or the timeout passes.
bool WaitForCondition(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                      std::chrono::milliseconds poll = 2ms);

// A started child, killed with the object unless it has ended (its whole group when it
// was spawned in a group of its own).
class Process {
public:
    Process() = default;
    Process(pid_t pid, bool ownGroup) : pid_(pid), ownGroup_(ownGroup) {}
    ~Process() { Kill(); }
    Process(Process&& other) noexcept { *this = std::move(other); }
    Process& operator=(Process&& other) noexcept;

    pid_t pid() const { return pid_; }
    bool Alive();
    // Waits up to the timeout for the end; true once it has ended.
    bool WaitForEnd(std::chrono::milliseconds timeout);
    // SIGKILL, then waits for the end.
    void Kill();
    // The wait status, once it has ended.
    int status() const { return status_; }

private:
    pid_t pid_ = -1;
    bool ownGroup_ = false;
    bool ended_ = false;
    int status_ = 0;
};

// A fresh temporary folder, removed with the object unless KLAVETTA_E2E_KEEP is set.
class TempDir {
public:
    explicit TempDir(const std::string& name);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Xvfb on a free display (it picks the number itself and tells it), 1280x1024 at 96 dpi.
class VirtualDisplay {
public:
    // nullptr, with the reason in *why, when Xvfb cannot start.
    static std::unique_ptr<VirtualDisplay> Start(std::string* why);
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;
    const std::string& name() const { return name_; } // ":<n>"
    // Ends the X server now, as a crash or a logout would.
    void Stop();

private:
    VirtualDisplay() = default;
    pid_t pid_ = -1;
    std::string name_;
};

// Client coordinates (window-relative pixels) of the controls.
struct Point {
    int x;
    int y;
};
Point KeyCentre(int tag);  // key with tag 0..12
Point EffectBox(int code); // effect box with tag 0..8, on its check mark
// The centre of a control that lies in a group box.
constexpr Point CentreIn(const layout::Rect& box, const layout::Rect& control) {
    return {box.leftPx + control.centreXPx(), box.topPx + control.centreYPx()};
}
inline constexpr Point kMinusButton = CentreIn(layout::kBufferBox, layout::kMinusButton);
inline constexpr Point kPlusButton = CentreIn(layout::kBufferBox, layout::kPlusButton);
inline constexpr Point kLog{layout::kLog.centreXPx(), layout::kLog.topPx + 50};
// Below the keys, on no control.
inline constexpr Point kBlank{300, layout::Key(0, false).bottomPx() + 10};
inline constexpr int kWindowWidthPx = layout::kClientWidthPx;
inline constexpr int kWindowHeightPx = layout::kClientHeightPx;

// One running instance of the program, with its own capture file or on a sound output of
// the caller's choosing.
class Program {
public:
    // How the program is started and where its sound and its output go.
    struct Launch {
        std::filesystem::path log; // its standard output and error
        // The file SDL's disk driver writes the sound to; when empty, the sound goes where
        // audioEnv says (SDL_AUDIODRIVER and what that driver needs).
        std::filesystem::path capture;
        std::map<std::string, std::string> audioEnv;
        std::vector<std::string> args;
        // More environment, whatever the sound (an empty value removes one); it wins over
        // the rest.
        std::map<std::string, std::string> env;
    };
    // Starts the program on the display and waits for its window and, when it plays into a
    // capture file, its first sound frames; nullptr with the reason in *why on failure.
    static std::unique_ptr<Program> Start(const VirtualDisplay& display, const Launch& launch,
                                          std::string* why);
    // The same with its capture and log in `dir`, and extra arguments.
    static std::unique_ptr<Program> Start(const VirtualDisplay& display,
                                          const std::filesystem::path& dir, std::string* why,
                                          const std::vector<std::string>& args = {});
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t pid() const { return process_.pid(); }
    unsigned long window() const { return window_; }
    bool Alive();

    // Frames the device has played so far (the capture file's size / 4).
    std::size_t CapturedFrames() const;
    // Waits until at least `frames` frames are captured; false if the program died or
    // the capture stopped growing for `stall`.
    bool WaitForFrames(std::size_t frames, std::chrono::milliseconds stall = 10s);
    // Waits until `frames` more than now are captured.
    bool WaitFor(std::chrono::milliseconds played);

    // Mouse and keyboard through xdotool; each returns the capture position (in frames)
    // read just before the action was sent: what it does is heard at that frame or later
    // (by the stream's buffer and a device period at most, plus the event's travel).
    std::size_t Press(Point at, int button = 1);
    std::size_t Release(int button = 1);
    std::size_t ReleaseAt(Point at, int button = 1);
    std::size_t Click(Point at, int button = 1);
    std::size_t MoveTo(Point at);
    // Where in the capture a held key's press and release were sent.
    struct Held {
        std::size_t press;
        std::size_t release;
    };
    // Presses key `tag` with the button, lets `held` play, and lets go (off the key, at
    // releaseAt, when given); nullopt when the capture stopped meanwhile, the key still down.
    std::optional<Held> Hold(int tag, std::chrono::milliseconds held, int button = 1,
                             std::optional<Point> releaseAt = std::nullopt);
    std::size_t Keys(const std::vector<std::string>& keys, int delayMs = 12);
    // Any xdotool command words, run against this display; false if it failed.
    bool Xdotool(const std::vector<std::string>& words);
    // Moves the pointer to a window-relative point, then does the rest (a button verb, or
    // nothing); false if xdotool failed.
    bool Pointer(Point at, const std::vector<std::string>& then);

    // The log's text as the user copies it: a click into it, Ctrl+A, Ctrl+C, then the
    // clipboard through xclip.
    std::optional<std::string> CopyLog();
    // The log once its start-up lines are all in (the lines that need the device latency
    // follow the window), copied until it names the output, for up to 10 s.
    std::optional<std::string> CopyStartUpLog();
    // The window as the X server shows it, written to `png`; false on failure, with what
    // went wrong in *why when it is given.
    bool Screenshot(const std::filesystem::path& png, std::string* why = nullptr);
    // Width and height of the window as X reports them.
    std::optional<std::pair<int, int>> WindowSize();
    // Resident memory in KiB, from /proc.
    long ResidentKiB() const;

    // SIGTERM, then waits for the end; returns the exit code, or -1 if the program did not
    // end within the timeout (it is then killed) or died of a signal.
    int Terminate(std::chrono::milliseconds timeout = 20s);
    // Waits for the program to end by itself: as WaitForExit, but the program is left
    // running when it does not end in time.
    int WaitForEnd(std::chrono::milliseconds timeout);
    std::optional<Capture> LoadCapture() const { return e2e::LoadCapture(capturePath_.string()); }
    const std::filesystem::path& capturePath() const { return capturePath_; }
    std::string ErrorOutput() const;

private:
    Program() = default;
    std::map<std::string, std::string> displayEnv() const;
    std::size_t PointerAt(Point at, const std::vector<std::string>& then);
    Process process_;
    unsigned long window_ = 0;
    std::string display_;
    std::filesystem::path capturePath_;
    std::filesystem::path errorPath_;
};

// Frames in a number of milliseconds at the capture rate.
constexpr std::size_t Frames(double ms) {
    return static_cast<std::size_t>(ms * kRateHz / 1000.0);
}

} // namespace e2e
