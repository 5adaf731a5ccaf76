// Launch to a visible window, per sound route, beside an empty Qt window of the same size.
//
// Each launch gets a fresh Xvfb. Before the program is spawned this process watches the
// root window for maps (SubstructureNotify); the time runs from just before the spawn to
// the MapNotify of a top-level window with the program's title (what `xdotool search
// --onlyvisible --name` would first find), and on to the first drawing into that window (a
// DAMAGE report on it): on a compositing desktop, and on Wayland, a window shows only with
// its first frame. The program is then sent SIGTERM and waited for.
// The empty window (build/bench/empty_window), the same window with one label (--text: what any
// window that draws text must do first) and Klavetta take turns, five launches each,
// on SDL's dummy driver and on private PulseAudio and PipeWire servers; `klavetta --version`
// is the floor: the time to load the program and its libraries and exit.
#include "figures.h"
#include "program_on_server.h"
#include "window_title.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using server::ServerKind;

constexpr int kLaunches = 5;
const char* const kEmptyTitle = "Empty launch peer";
const char* const kTextTitle = "Text launch peer";

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// A window may be gone, or be input-only (no damage to watch), by the time a request about
// it arrives; neither is this process's fault.
int IgnoreXError(Display*, XErrorEvent*) {
    return 0;
}

// Top-level windows as they are mapped on a display, and the first drawing into them.
class MapWatcher {
public:
    explicit MapWatcher(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
        if (!display_) return;
        XSetErrorHandler(IgnoreXError);
        int damageError = 0;
        damage_ = XDamageQueryExtension(display_, &damageEvent_, &damageError);
        XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
        XSync(display_, False);
    }
    ~MapWatcher() {
        if (display_) XCloseDisplay(display_);
    }
    bool ok() const { return display_ != nullptr; }
    bool seesDrawing() const { return damage_; }

    struct Shown {
        std::optional<Clock::time_point> mapped, drawn;
    };
    // Waits until a mapped top-level window carries `title` and, where the display reports
    // damage, until something is drawn into it after that; what came before the deadline.
    Shown WaitForShown(const std::string& title, Clock::time_point deadline) {
        Shown shown;
        Window target = None;
        std::set<Window> mapped; // mapped before their title was set
        const auto found = [&](Window w) {
            target = w;
            shown.mapped = Clock::now();
        };
        while (Clock::now() < deadline) {
            while (XPending(display_)) {
                XEvent e;
                XNextEvent(display_, &e);
                if (e.type == CreateNotify && damage_) {
                    // Watched from its creation: nothing can be drawn into it before its map.
                    XDamageCreate(display_, e.xcreatewindow.window, XDamageReportNonEmpty);
                } else if (e.type == MapNotify && target == None) {
                    if (Title(e.xmap.window) == title) {
                        found(e.xmap.window);
                    } else {
                        XSelectInput(display_, e.xmap.window, PropertyChangeMask);
                        mapped.insert(e.xmap.window);
                    }
                } else if (e.type == UnmapNotify) {
                    mapped.erase(e.xunmap.window);
                } else if (e.type == PropertyNotify && target == None &&
                           mapped.count(e.xproperty.window)) {
                    if (Title(e.xproperty.window) == title) found(e.xproperty.window);
                } else if (damage_ && e.type == damageEvent_ + XDamageNotify) {
                    const auto& d = reinterpret_cast<const XDamageNotifyEvent&>(e);
                    if (target != None && d.drawable == target) shown.drawn = Clock::now();
                }
                if (shown.mapped && (shown.drawn || !damage_)) return shown;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd p{ConnectionNumber(display_), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::max<long>(1, left.count())));
        }
        return shown;
    }

private:
    std::string Title(Window w) {
        // _NET_WM_NAME (UTF-8) first, as a desktop reads it, else WM_NAME.
        const Atom name = XInternAtom(display_, "_NET_WM_NAME", False);
        const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
        Atom type;
        int format;
        unsigned long items, after;
        unsigned char* data = nullptr;
        std::string title;
        if (XGetWindowProperty(display_, w, name, 0, 1024, False, utf8, &type, &format, &items,
                               &after, &data) == Success &&
            data) {
            title.assign(reinterpret_cast<char*>(data), items);
            XFree(data);
            if (!title.empty()) return title;
        }
        char* old = nullptr;
        if (XFetchName(display_, w, &old) && old) {
            title = old;
            XFree(old);
        }
        return title;
    }

    Display* display_;
    bool damage_ = false;
    int damageEvent_ = 0;
};

struct Route {
    const char* name;
    std::optional<ServerKind> server; // none: SDL's dummy driver
    const char* driver;
};

struct Launched {
    double mappedMs;
    std::optional<double> drawnMs; // none where the display reports no damage
};

// Spawn to the window's map and first frame on a fresh display, or nothing (with the reason
// in *why).
std::optional<Launched> Launch(const std::vector<std::string>& program, const std::string& title,
                               std::map<std::string, std::string> env, const std::string& log,
                               std::string* why) {
    auto display = e2e::VirtualDisplay::Start(why);
    if (!display) return std::nullopt;
    MapWatcher watcher(display->name());
    if (!watcher.ok()) {
        *why = "cannot open " + display->name();
        return std::nullopt;
    }
    env["DISPLAY"] = display->name();
    env["WAYLAND_DISPLAY"] = "";
    env["QT_QPA_PLATFORM"] = "xcb";
    const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const auto spawned = Clock::now();
    const pid_t pid = e2e::Spawn(program, env, logFd, logFd);
    if (logFd >= 0) ::close(logFd);
    if (pid < 0) {
        *why = "cannot start " + program.front();
        return std::nullopt;
    }
    e2e::Process process(pid, false);
    const auto shown = watcher.WaitForShown(title, spawned + 30s);
    ::kill(pid, SIGTERM);
    if (!process.WaitForEnd(20s)) process.Kill();
    if (!shown.mapped || (watcher.seesDrawing() && !shown.drawn)) {
        std::ifstream in(log);
        const std::string output((std::istreambuf_iterator<char>(in)), {});
        *why = program.front() +
               (shown.mapped ? " drew nothing into its window" : " showed no window") +
               " in 30 s; its output:\n" + output.substr(0, 2000);
        return std::nullopt;
    }
    Launched launched{Ms(*shown.mapped - spawned), std::nullopt};
    if (shown.drawn) launched.drawnMs = Ms(*shown.drawn - spawned);
    return launched;
}

// One program's launches on one route.
struct Launches {
    std::vector<double> mapped, drawn;
    bool allDrawn() const { return drawn.size() == mapped.size(); }
};

double Median(const std::vector<double>& v) {
    return live::Summarise(v).median;
}

std::string Compare(const char* what, const std::vector<double>& ours,
                    const std::vector<double>& theirs) {
    const auto a = live::Summarise(ours), b = live::Summarise(theirs);
    char text[256];
    std::snprintf(text, sizeof text, "%s: klavetta median %s, empty window median %s, ratio %.2f",
                  what, live::Describe(a).c_str(), live::Describe(b).c_str(), a.median / b.median);
    return text;
}

std::string Measure(const Route& route, const std::string& klavetta, const std::string& empty,
                    const std::filesystem::path& dir) {
    std::string why;
    std::unique_ptr<server::SoundServer> srv;
    // No session bus on the dummy route would have Qt try to start one for its accessibility
    // bridge, which a desktop never does: the bus is left out as on the PulseAudio route.
    std::map<std::string, std::string> env{{"SDL_AUDIODRIVER", route.driver},
                                           {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}};
    if (route.server) {
        srv = server::SoundServer::Start(*route.server, 2, &why);
        if (!srv) return "skipped: " + why;
        for (const auto& [name, value] : srv->clientEnv()) env[name] = value;
    }
    struct Contender {
        std::vector<std::string> argv;
        const char* title;
        const char* log;
        Launches launches;
    };
    Contender contenders[] = {{{empty}, kEmptyTitle, "empty.log", {}},
                              {{empty, "--text"}, kTextTitle, "text.log", {}},
                              {{klavetta}, kWindowTitle, "klavetta.log", {}}};
    for (int k = 0; k < kLaunches; ++k) {
        for (Contender& c : contenders) {
            const auto launched = Launch(c.argv, c.title, env, (dir / c.log).string(), &why);
            if (!launched) return "failed: " + why;
            c.launches.mapped.push_back(launched->mappedMs);
            if (launched->drawnMs) c.launches.drawn.push_back(*launched->drawnMs);
        }
    }
    const Launches& peer = contenders[0].launches;
    const Launches& text = contenders[1].launches;
    const Launches& ours = contenders[2].launches;
    std::string line = Compare("mapped", ours.mapped, peer.mapped);
    const bool drawn = peer.allDrawn() && text.allDrawn() && ours.allDrawn();
    if (drawn)
        line += "\n    " + Compare("first frame", ours.drawn, peer.drawn);
    else
        line += "\n    first frame: not measured, the display reports no damage";
    char floor[256];
    std::snprintf(floor, sizeof floor,
                  "\n    the window with one label: mapped median %.1f ms, ratio %.2f",
                  Median(text.mapped), Median(text.mapped) / Median(peer.mapped));
    line += floor;
    if (drawn) {
        std::snprintf(floor, sizeof floor, "; first frame median %.1f ms, ratio %.2f",
                      Median(text.drawn), Median(text.drawn) / Median(peer.drawn));
        line += floor;
    }
    return line;
}

} // namespace

int main() {
    ::signal(SIGPIPE, SIG_IGN);
    const std::string klavetta = e2e::BuiltPrograms().klavetta;
    const std::string empty = KLAVETTA_EMPTY_WINDOW;
    for (const auto& program : {klavetta, empty}) {
        if (::access(program.c_str(), X_OK) != 0) {
            std::cout << "launch_to_window: skipped, " << program << " is not built\n";
            return 0;
        }
    }
    if (::system("command -v Xvfb >/dev/null 2>&1") != 0) {
        std::cout << "launch_to_window: skipped, Xvfb is not installed\n";
        return 0;
    }
    e2e::TempDir dir("launch");

    std::vector<double> version;
    for (int k = 0; k < kLaunches; ++k) {
        const auto started = Clock::now();
        const auto r = e2e::Run({klavetta, "--version"}, {}, 10s);
        if (r.exitCode != 0) {
            std::cout << "klavetta --version failed: " << r.err << "\n";
            return 1;
        }
        version.push_back(Ms(Clock::now() - started));
    }
    std::cout << "Launch to a visible window, " << kLaunches
              << " launches each on a fresh Xvfb, beside an empty 553x345 Qt window and the same\n"
              << "window with one label\n"
              << "klavetta --version (the floor): median "
              << live::Describe(live::Summarise(version)) << std::endl;
    const Route routes[] = {
        {"SDL dummy", std::nullopt, "dummy"},
        {"PulseAudio", ServerKind::PulseAudio, "pulseaudio"},
        {"PipeWire through pulse", ServerKind::PipeWire, "pulseaudio"},
        {"PipeWire direct", ServerKind::PipeWire, "pipewire"},
    };
    for (const Route& route : routes)
        std::cout << route.name << ": " << Measure(route, klavetta, empty, dir.path()) << std::endl;
    return 0;
}
