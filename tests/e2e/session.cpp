/*
 * Runs a program on a private Xvfb display and drives and observes it from outside through helper
 * processes. Children are launched through Spawn: Run collects a short helper's output over pipes,
 * while StartProcess sends a long-lived child's output to a log file. Program::Start needs a
 * VirtualDisplay that is already up, and finds the window id that the later mouse, keyboard and
 * screenshot calls address. The growing capture file serves as the clock: actions return a
 * position in it, and waits count the frames added to it. A child that has been reaped is
 * remembered as ended, because its process id may then belong to another process.
 */
#include "session.h"

#include "window_title.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <utility>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

// The current environment with some variables replaced; an empty value removes one.
std::vector<std::string> Environment(const std::map<std::string, std::string>& changes) {
    // Inherited entries named in the changes are dropped first and the new values added
    // afterwards, so no name appears twice. With {"WAYLAND_DISPLAY", ""} the variable is dropped
    // and not added again, which leaves it unset rather than empty.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (!changes.count(name)) env.push_back(entry);
    }
    for (const auto& [name, value] : changes)
        if (!value.empty()) env.push_back(name + "=" + value);
    return env;
}

// xdotool's --name takes an extended regular expression: the whole title, each character
// as itself.
std::string WholeTitlePattern(const std::string& title) {
    // The anchors keep a longer title that merely contains this one from matching. A title "a (b)"
    // becomes ^a \(b\)$.
    std::string pattern = "^";
    for (char c : title) {
        if (std::strchr("\\^$.|?*+()[]{}", c)) pattern += '\\';
        pattern += c;
    }
    return pattern + "$";
}

// The result borrows the strings' own buffers, so the vector passed in must outlive it and stay
// unchanged while it is in use.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> p;
    for (auto& s : strings) p.push_back(s.data());
    // The exec family finds the end of argv and envp by this null pointer.
    p.push_back(nullptr);
    return p;
}

// Waits for a child until the deadline; true and its status when it ended.
bool WaitUntil(pid_t pid, Clock::time_point deadline, int* status) {
    for (;;) {
        // With WNOHANG the call returns 0 while the child still runs. When it returns the pid, the
        // child has been reaped and must not be waited for or signalled again.
        const pid_t r = ::waitpid(pid, status, WNOHANG);
        if (r == pid) return true;
        // An error means there is no such child left to wait for, so it counts as ended; *status
        // is then not written.
        if (r < 0) return true;
        // Tested after waitpid, so a child that has already ended is noticed even when the
        // deadline has passed.
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
}

} // namespace

// A file that cannot be opened gives an empty string, so callers can put the result straight into
// a failure message.
std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

const Programs& BuiltPrograms() {
    // The initialisers follow the order of the fields in Programs; the build must define each
    // macro as a string.
    static const Programs programs{KLAVETTA_PROGRAM, KLAVETTA_XGRAB, KLAVETTA_RAW2WAV};
    return programs;
}

pid_t Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            int outFd, int errFd, bool ownGroup) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The copy made by dup2 does not carry the close-on-exec flag. A descriptor opened with
    // O_CLOEXEC therefore reaches the child only as its output, and the original number closes at
    // exec.
    if (outFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (errFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, errFd, 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (ownGroup) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        // Group 0 means a new group whose id is the child's own pid, which is what lets
        // Process::Kill address the group as -pid.
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    std::vector<std::string> envStrings = Environment(env);
    // posix_spawnp takes pointers to non-const characters, so the arguments are copied into
    // strings that live until the call returns. argv must hold at least the program's name, as
    // args[0] is what gets searched for in PATH.
    std::vector<std::string> argStrings = argv;
    auto args = Pointers(argStrings);
    auto envp = Pointers(envStrings);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // pid is meaningful only when the call returned 0.
    return rc == 0 ? pid : -1;
}

RunResult Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
              std::chrono::milliseconds timeout) {
    RunResult result;
    int out[2], err[2];
    // Close-on-exec keeps the child from holding spare copies of the pipe ends. A spare write end
    // would keep the pipe open and delay the end of file that the reading loop waits for.
    if (::pipe2(out, O_CLOEXEC) != 0) return result;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return result;
    }
    // The parent closes its write ends right after the spawn, for the same reason: read reports
    // end of file only once no process holds the write end.
    const pid_t pid = Spawn(argv, env, out[1], err[1]);
    ::close(out[1]);
    ::close(err[1]);
    if (pid < 0) {
        ::close(out[0]);
        ::close(err[0]);
        return result;
    }
    const auto deadline = Clock::now() + timeout;
    bool timedOut = false;
    std::string* into[2] = {&result.out, &result.err};
    pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    // Both pipes are read in turn as data arrives. Reading one to its end first could block the
    // child on the other once that pipe's buffer filled up.
    while (p[0].fd >= 0 || p[1].fd >= 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        // A timeout or an interrupted poll goes back to the top, where the remaining time is
        // worked out again.
        if (::poll(p, 2, static_cast<int>(left.count())) <= 0) continue;
        for (int i : {0, 1}) {
            // revents is also set when the writer hangs up without data; the read below then
            // returns 0 and the pipe is closed.
            if (p[i].fd < 0 || !p[i].revents) continue;
            char buffer[4096];
            const ssize_t n = ::read(p[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                ::close(p[i].fd);
                // poll ignores entries with a negative descriptor, and the loop ends when both are
                // -1.
                p[i].fd = -1;
            } else {
                into[i]->append(buffer, static_cast<std::size_t>(n));
            }
        }
    }
    for (const pollfd& f : p)
        if (f.fd >= 0) ::close(f.fd);
    int status = 0;
    // A child may close its outputs shortly before it exits, hence the 2 s beyond the deadline. On
    // a timeout it is killed and reaped, and the caller gets the output read so far with exitCode
    // still -1.
    if (timedOut || !WaitUntil(pid, deadline + 2s, &status)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return result;
    }
    // A child ended by a signal also leaves exitCode at -1; unlike ExitCodeOf, this does not
    // report the signal.
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    return result;
}

pid_t StartProcess(const std::vector<std::string>& argv,
                   const std::map<std::string, std::string>& env,
                   const std::filesystem::path& log) {
    const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Both streams share one open file and so one write offset, so they append after each other
    // instead of overwriting. If the log could not be opened, logFd is -1 and Spawn sends the
    // output to /dev/null.
    const pid_t pid = Spawn(argv, env, logFd, logFd);
    if (logFd >= 0) ::close(logFd);
    return pid;
}

int WaitForExit(pid_t pid, std::chrono::milliseconds timeout) {
    int status = 0;
    if (!WaitUntil(pid, Clock::now() + timeout, &status)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    return ExitCodeOf(status);
}

int ExitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // SIGKILL is 9, so a killed child gives 137, the number a shell would report.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

bool WaitForCondition(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                      std::chrono::milliseconds poll) {
    const auto deadline = Clock::now() + timeout;
    // The condition is tested before the clock, so it is checked at least once even with a timeout
    // of 0.
    while (!condition()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(poll);
    }
    return true;
}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        // The child held so far is killed before its pid is overwritten, or nothing would be left
        // to end it. The move constructor comes here with pid_ -1, where Kill returns at once.
        Kill();
        // The source is left with pid_ -1, so its destructor does not kill the child that has just
        // moved here.
        pid_ = std::exchange(other.pid_, -1);
        ownGroup_ = other.ownGroup_;
        ended_ = std::exchange(other.ended_, false);
        status_ = other.status_;
    }
    return *this;
}

bool Process::Alive() {
    if (pid_ <= 0 || ended_) return false;
    // This call reaps the child if it has ended. The status can be collected only once, so it is
    // kept in status_, and ended_ stops later calls from asking again.
    const pid_t r = ::waitpid(pid_, &status_, WNOHANG);
    if (r == pid_ || r < 0) ended_ = true;
    return !ended_;
}

bool Process::WaitForEnd(std::chrono::milliseconds timeout) {
    // An object without a child counts as ended.
    if (pid_ <= 0 || ended_) return true;
    ended_ = WaitUntil(pid_, Clock::now() + timeout, &status_);
    return ended_;
}

void Process::Kill() {
    // Once the child is reaped its pid may be reused, so nothing is signalled after ended_ is set.
    if (pid_ <= 0 || ended_) return;
    ::kill(ownGroup_ ? -pid_ : pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
    ended_ = true;
}

TempDir::TempDir(const std::string& name) {
    std::random_device seed;
    for (;;) {
        // The name must not contain a slash: it would point into a folder that does not exist, and
        // create_directory would throw.
        path_ = std::filesystem::temp_directory_path() /
                ("klavetta-" + name + "-" + std::to_string(seed() % 1000000));
        // The call returns false when the folder already exists, and another number is tried, so
        // two tests never share one.
        if (std::filesystem::create_directory(path_)) break;
    }
}

TempDir::~TempDir() {
    if (!std::getenv("KLAVETTA_E2E_KEEP")) {
        // The overload with an error code is used so that a failed removal does not throw out of
        // the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
}

std::unique_ptr<VirtualDisplay> VirtualDisplay::Start(std::string* why) {
    int fds[2];
    // Plain pipe rather than pipe2 with O_CLOEXEC, since Xvfb must inherit the write end under the
    // number given to -displayfd. Only the read end is marked close-on-exec.
    if (::pipe(fds) != 0) {
        *why = "pipe failed";
        return nullptr;
    }
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    const auto logPath = std::filesystem::temp_directory_path() /
                         ("klavetta-xvfb-" + std::to_string(::getpid()) + ".log");
    const int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // -displayfd makes Xvfb take the first free display itself and write its number, so
    // that tests running side by side never fight over one.
    const pid_t pid = Spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                             "1280x1024x24", "-dpi", "96", "-noreset", "-nolisten", "tcp"},
                            {}, -1, logFd);
    ::close(fds[1]);
    if (logFd >= 0) ::close(logFd);
    if (pid < 0) {
        ::close(fds[0]);
        *why = "Xvfb could not be started (is it installed?)";
        return nullptr;
    }
    // From here the object owns the server, so each early return below also stops Xvfb through the
    // destructor.
    auto display = std::unique_ptr<VirtualDisplay>(new VirtualDisplay);
    display->pid_ = pid;
    std::string number;
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char c;
        // Anything but one byte means that Xvfb closed the pipe, usually because it exited. If no
        // digit came before that, the start has failed and its log gives the reason.
        if (::read(fds[0], &c, 1) != 1) break;
        if (c == '\n') break;
        number += c;
    }
    ::close(fds[0]);
    if (number.empty()) {
        *why = "Xvfb did not start: " + ReadText(logPath);
        std::filesystem::remove(logPath);
        return nullptr;
    }
    std::filesystem::remove(logPath);
    // When Xvfb writes "12" and a line feed, the name is ":12" and the socket waited for is
    // /tmp/.X11-unix/X12.
    display->name_ = ":" + number;
    const std::filesystem::path socket = "/tmp/.X11-unix/X" + number;
    // Clients connect through this socket, so the display is handed out only once it exists. The
    // wait shares the 20 s allowed for the number.
    while (!std::filesystem::exists(socket)) {
        if (Clock::now() >= deadline) {
            *why = "Xvfb's socket " + socket.string() + " never appeared";
            return nullptr;
        }
        std::this_thread::sleep_for(10ms);
    }
    return display;
}

VirtualDisplay::~VirtualDisplay() {
    Stop();
}

void VirtualDisplay::Stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status;
        // SIGTERM lets Xvfb remove its socket and lock file; SIGKILL follows only if it is still
        // there after 5 s.
        if (!WaitUntil(pid_, Clock::now() + 5s, &status)) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        // A second Stop, such as the destructor's after an explicit one, then does nothing.
        pid_ = -1;
    }
}

// 40 px down a key lies on both a sharp (66 px high) and a natural one.
Point KeyCentre(int tag) {
    const layout::Rect key = layout::Key(tag, false);
    return {key.centreXPx(), key.topPx + 40};
}

// The check mark is drawn 7 px from the box's left, centred in its height.
Point EffectBox(int code) {
    const layout::Rect box = layout::EffectCheck(code);
    // The check's rectangle is relative to its group box, so the box's own offset is added to get
    // window coordinates.
    return {layout::kEffectBox.leftPx + box.leftPx + 7, layout::kEffectBox.topPx + box.centreYPx()};
}

std::map<std::string, std::string> Program::displayEnv() const {
    return {{"DISPLAY", display_}};
}

std::unique_ptr<Program> Program::Start(const VirtualDisplay& display,
                                        const std::filesystem::path& dir, std::string* why,
                                        const std::vector<std::string>& args) {
    // The values are matched to Launch's fields by position: log, capture, audioEnv, args, env.
    return Start(display, {dir / "klavetta.log", dir / "capture.raw", {}, args, {}}, why);
}

std::unique_ptr<Program> Program::Start(const VirtualDisplay& display, const Launch& launch,
                                        std::string* why) {
    auto program = std::unique_ptr<Program>(new Program);
    program->display_ = display.name();
    program->capturePath_ = launch.capture;
    program->errorPath_ = launch.log;
    // Without WAYLAND_DISPLAY and with the xcb platform, Qt opens its window on the given X
    // display, where xdotool can find it.
    std::map<std::string, std::string> env{
        {"DISPLAY", display.name()}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", "xcb"}};
    if (launch.capture.empty()) {
        for (const auto& [name, value] : launch.audioEnv) env[name] = value;
    } else {
        env["SDL_AUDIODRIVER"] = "disk";
        env["SDL_DISKAUDIOFILE"] = launch.capture.string();
    }
    // Applied last, so the caller's entries replace those set above.
    for (const auto& [name, value] : launch.env) env[name] = value;
    std::vector<std::string> argv{BuiltPrograms().klavetta};
    argv.insert(argv.end(), launch.args.begin(), launch.args.end());
    const pid_t pid = StartProcess(argv, env, launch.log);
    if (pid < 0) {
        *why = "cannot start " + BuiltPrograms().klavetta;
        return nullptr;
    }
    // The Process now owns the child, so the failure returns below kill it as program is
    // destroyed.
    program->process_ = Process(pid, false);
    const auto deadline = Clock::now() + 30s;
    while (program->window_ == 0) {
        if (!program->Alive() || Clock::now() >= deadline) {
            *why = "no window appeared; program output:\n" + program->ErrorOutput();
            return nullptr;
        }
        // With --all, a window must match both the pid and the title, so the program's other
        // windows are passed over. The search is repeated because the window appears some time
        // after the process starts.
        const RunResult found =
            Run({"xdotool", "search", "--all", "--onlyvisible", "--pid", std::to_string(pid),
                 "--name", WholeTitlePattern(kWindowTitle)},
                program->displayEnv(), 5s);
        // xdotool prints one window id per line, and strtoul stops at the line feed, so the first
        // id is taken.
        if (found.exitCode == 0 && !found.out.empty())
            program->window_ = std::strtoul(found.out.c_str(), nullptr, 10);
        else
            std::this_thread::sleep_for(50ms);
    }
    // No window manager runs: the window gets the keyboard focus by a direct request,
    // as a desktop would give it to a new window.
    program->Xdotool({"windowfocus", "--sync", std::to_string(program->window_)});
    // Waiting for the first frame means that a mark taken after Start refers to a capture that is
    // already running.
    if (!launch.capture.empty() && !program->WaitForFrames(1, 20s)) {
        *why = "the capture never started; program output:\n" + program->ErrorOutput();
        return nullptr;
    }
    return program;
}

Program::~Program() = default;

bool Program::Alive() {
    return process_.Alive();
}

std::size_t Program::CapturedFrames() const {
    struct stat s;
    if (::stat(capturePath_.c_str(), &s) != 0) return 0;
    // The division drops a frame that is only partly written: at 4 bytes a frame, 4098 bytes count
    // as 1024 frames.
    return static_cast<std::size_t>(s.st_size) / kBytesPerFrame;
}

bool Program::WaitForFrames(std::size_t frames, std::chrono::milliseconds stall) {
    // If enough frames are there already, the result is true even when the program has ended.
    std::size_t last = CapturedFrames();
    auto lastGrowth = Clock::now();
    while (last < frames) {
        if (!Alive()) return false;
        std::this_thread::sleep_for(2ms);
        const std::size_t now = CapturedFrames();
        if (now != last) {
            last = now;
            lastGrowth = Clock::now();
        } else if (Clock::now() - lastGrowth > stall) {
            return false;
        }
    }
    return true;
}

bool Program::WaitFor(std::chrono::milliseconds played) {
    // The time is measured in captured sound, not by the clock, so a slow machine just takes
    // longer. A wait of 0 ms is met at once. Without a capture file the count stays 0, and a
    // longer wait fails after the stall time.
    return WaitForFrames(CapturedFrames() + Frames(static_cast<double>(played.count())));
}

bool Program::Xdotool(const std::vector<std::string>& words) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), words.begin(), words.end());
    return Run(argv, displayEnv(), 10s).exitCode == 0;
}

bool Program::Pointer(Point at, const std::vector<std::string>& then) {
    // The move and the action go into one xdotool call, for example mousemove --window W 40 60
    // click 1, so no second process has to start between them.
    std::vector<std::string> words{"mousemove", "--window", std::to_string(window_),
                                   std::to_string(at.x), std::to_string(at.y)};
    words.insert(words.end(), then.begin(), then.end());
    return Xdotool(words);
}

// As Pointer; returns where in the capture the action lands.
std::size_t Program::PointerAt(Point at, const std::vector<std::string>& then) {
    // Read before the action is sent, so its effect cannot lie earlier in the capture than the
    // mark.
    const std::size_t mark = CapturedFrames();
    Pointer(at, then);
    return mark;
}

std::size_t Program::Press(Point at, int button) {
    return PointerAt(at, {"mousedown", std::to_string(button)});
}

std::size_t Program::Release(int button) {
    const std::size_t mark = CapturedFrames();
    // The button is released wherever the pointer is at that moment, without a move.
    Xdotool({"mouseup", std::to_string(button)});
    return mark;
}

std::size_t Program::ReleaseAt(Point at, int button) {
    return PointerAt(at, {"mouseup", std::to_string(button)});
}

std::size_t Program::Click(Point at, int button) {
    return PointerAt(at, {"click", std::to_string(button)});
}

std::size_t Program::MoveTo(Point at) {
    return PointerAt(at, {});
}

std::optional<Program::Held> Program::Hold(int tag, std::chrono::milliseconds held, int button,
                                           std::optional<Point> releaseAt) {
    const std::size_t press = Press(KeyCentre(tag), button);
    if (!WaitFor(held)) return std::nullopt;
    // Members in braces are evaluated from left to right, and the press was sent above, so the
    // release mark is never smaller than the press mark.
    return Held{press, releaseAt ? ReleaseAt(*releaseAt, button) : Release(button)};
}

std::size_t Program::Keys(const std::vector<std::string>& keys, int delayMs) {
    const std::size_t mark = CapturedFrames();
    std::vector<std::string> words{"key", "--delay", std::to_string(delayMs)};
    words.insert(words.end(), keys.begin(), keys.end());
    Xdotool(words);
    return mark;
}

std::optional<std::string> Program::CopyLog() {
    // The click gives the log the keyboard focus; without it the two shortcuts would go to another
    // control.
    Click(kLog);
    Keys({"ctrl+a", "ctrl+c"});
    const auto deadline = Clock::now() + 15s;
    while (Clock::now() < deadline && Alive()) {
        const RunResult r =
            Run({"xclip", "-o", "-selection", "clipboard", "-t", "UTF8_STRING"}, displayEnv(), 10s);
        // xclip fails while nobody offers text on the clipboard. The program handles the keys in
        // its own time, so the read is repeated.
        if (r.exitCode == 0) return r.out;
        std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
}

std::optional<std::string> Program::CopyStartUpLog() {
    const auto deadline = Clock::now() + 10s;
    std::optional<std::string> log;
    do {
        log = CopyLog();
        // The marker is the separator line directly followed by the output line, so a log that
        // does not yet name its output is copied again.
        if (log && log->find("----------\noutput: ") != std::string::npos) return log;
        std::this_thread::sleep_for(50ms);
    } while (Clock::now() < deadline && Alive());
    // When the time runs out, this is the last copy without the marker, or nullopt if the last
    // copy failed; a caller has to check the text itself.
    return log;
}

bool Program::Screenshot(const std::filesystem::path& png, std::string* why) {
    const RunResult r = Run({BuiltPrograms().xgrab, std::to_string(window_), png.string()},
                            {{"DISPLAY", display_}, {"QT_QPA_PLATFORM", "xcb"}}, 20s);
    // The reason is written only on failure, and only when the caller passed a string for it.
    if (r.exitCode != 0 && why)
        *why = r.err.empty() ? "xgrab could not start or did not end in time" : r.err;
    return r.exitCode == 0;
}

std::optional<std::pair<int, int>> Program::WindowSize() {
    const RunResult r =
        Run({"xdotool", "getwindowgeometry", "--shell", std::to_string(window_)}, displayEnv());
    if (r.exitCode != 0) return std::nullopt;
    int width = -1, height = -1;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        // rfind from position 0 tests for a prefix, and 6 is the length of "WIDTH=": the line
        // "WIDTH=640" gives 640. A missing line leaves -1, which ends in nullopt.
        if (line.rfind("WIDTH=", 0) == 0) width = std::atoi(line.c_str() + 6);
        if (line.rfind("HEIGHT=", 0) == 0) height = std::atoi(line.c_str() + 7);
    }
    if (width < 0 || height < 0) return std::nullopt;
    return std::make_pair(width, height);
}

long Program::ResidentKiB() const {
    std::ifstream status("/proc/" + std::to_string(process_.pid()) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    // Reached when the process is gone or its status has no VmRSS line.
    return -1;
}

int Program::Terminate(std::chrono::milliseconds timeout) {
    // A program that has already ended gets no signal; its stored status decides the result.
    if (process_.Alive()) {
        ::kill(process_.pid(), SIGTERM);
        if (!process_.WaitForEnd(timeout)) {
            process_.Kill();
            return -1;
        }
    }
    // Death by a signal gives -1 here, where WaitForEnd would give 128 plus its number; only a
    // normal exit after SIGTERM returns the program's own code.
    return WIFEXITED(process_.status()) ? WEXITSTATUS(process_.status()) : -1;
}

int Program::WaitForEnd(std::chrono::milliseconds timeout) {
    // Here -1 can mean that the program is still running, and it may be waited for again.
    if (!process_.WaitForEnd(timeout)) return -1;
    return ExitCodeOf(process_.status());
}

std::string Program::ErrorOutput() const {
    // Holds standard output as well as standard error, as StartProcess sends both to this file.
    return ReadText(errorPath_);
}

} // namespace e2e
