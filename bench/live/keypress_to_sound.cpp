// Key press to sound, per route, beside a live player with the same buffer.
//
// On a private server (PulseAudio; PipeWire through its PulseAudio service; PipeWire
// directly) Klavetta plays on the first null sink, and a pa_simple player in this process
// plays on the second with tlength = Klavetta's logged buffer, fed live in 1 ms blocks of
// silence until its "press" turns them into the 880 Hz tone at peak 7000. On the PipeWire
// route the player still talks the PulseAudio protocol (through pipewire-pulse).
//
// A press is `xdotool mousedown 1`: Klavetta's on key La, the player's on a blank spot, its
// tone switched on as xdotool returns; both are timed from just before xdotool is started.
// Each sink's monitor is read through parec's stdout (2 ms fragments) and every block is
// stamped with steady_clock as it arrives: a sample's time is its block's arrival less the
// frames after it in the block. Press to sound ends at the first sample above 1000.
#include "figures.h"
#include "monitor_listener.h"
#include "program_on_server.h"

#include <fcntl.h>
#include <poll.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <regex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using server::MonitorListener;
using server::ServerKind;

constexpr int kRate = 44100;
constexpr int kPresses = 10;

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// A plain live player: pa_simple with the server holding `bufferMs` (tlength), written in
// 1 ms blocks from a thread of its own, silence until Play(true).
class LivePlayer {
public:
    static std::unique_ptr<LivePlayer> Start(const std::string& server, const std::string& sink,
                                             int bufferMs, std::string* why) {
        const pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, 2};
        pa_buffer_attr attr;
        attr.maxlength = attr.prebuf = attr.minreq = attr.fragsize = static_cast<std::uint32_t>(-1);
        attr.tlength = static_cast<std::uint32_t>(bufferMs * kRate / 1000 * 4);
        int error = 0;
        pa_simple* s = pa_simple_new(server.c_str(), "klavetta-bench", PA_STREAM_PLAYBACK,
                                     sink.c_str(), "live player", &spec, nullptr, &attr, &error);
        if (!s) {
            *why = std::string("the live player could not connect: ") + pa_strerror(error);
            return nullptr;
        }
        auto player = std::unique_ptr<LivePlayer>(new LivePlayer);
        player->stream_ = s;
        player->thread_ = std::thread([p = player.get()] { p->Feed(); });
        return player;
    }

    ~LivePlayer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        pa_simple_free(stream_);
    }

    void Play(bool on) { playing_ = on; }
    bool failed() const { return failed_; }

private:
    LivePlayer() = default;

    void Feed() {
        constexpr int kFrames = kRate / 1000;
        std::int16_t block[2 * kFrames];
        std::uint64_t n = 0;
        while (!stop_) {
            const bool on = playing_;
            for (int i = 0; i < kFrames; ++i, ++n) {
                const double x = on ? 7000 * std::sin(2 * M_PI * 880.0 * double(n) / kRate) : 0;
                block[2 * i] = block[2 * i + 1] = static_cast<std::int16_t>(std::lrint(x));
            }
            int error = 0;
            if (pa_simple_write(stream_, block, sizeof block, &error) < 0) {
                failed_ = true;
                return;
            }
        }
    }

    pa_simple* stream_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> playing_{false};
    std::atomic<bool> failed_{false};
};

struct Route {
    const char* name;
    ServerKind kind;
    const char* driver;
};

// One route's figures, or the reason it could not be measured.
std::string Measure(const Route& route) {
    std::string why;
    auto display = e2e::VirtualDisplay::Start(&why);
    if (!display) return "skipped: " + why;
    auto srv = server::SoundServer::Start(route.kind, 2, &why);
    if (!srv) return "skipped: " + why;
    e2e::TempDir dir("keypress");
    auto program = server::ProgramOnServer::Start(*display, *srv, route.driver, dir.path(), &why);
    if (!program) return "failed: " + why;
    const auto log = program->WaitForLog("output: ", 20s);
    static const std::regex bufferLine("([0-9]+) ms buffer");
    std::smatch m;
    if (!log || log->find("output: ") == std::string::npos ||
        !std::regex_search(*log, m, bufferLine))
        return "failed: no output or buffer line in the log\n" + (log ? *log : "") +
               program->ErrorOutput();
    const int bufferMs = std::stoi(m[1]);

    const std::map<std::string, std::string> x{{"DISPLAY", display->name()}};
    const auto found = e2e::Run({"xdotool", "search", "--onlyvisible", "--pid",
                                 std::to_string(program->pid()), "--name", "^Klavetta"},
                                x, 5s);
    const std::string window = found.out.substr(0, found.out.find('\n'));
    if (found.exitCode != 0 || window.empty()) return "failed: the window was not found";

    auto player =
        LivePlayer::Start(srv->clientEnv().at("PULSE_SERVER"), srv->sinks()[1], bufferMs, &why);
    if (!player) return "failed: " + why;
    auto ours = MonitorListener::Start(*srv, srv->sinks()[0], &why);
    if (!ours) return "failed: " + why;
    auto theirs = MonitorListener::Start(*srv, srv->sinks()[1], &why);
    if (!theirs) return "failed: " + why;

    const auto moveTo = [&](e2e::Point at) {
        return e2e::Run({"xdotool", "mousemove", "--window", window, std::to_string(at.x),
                         std::to_string(at.y)},
                        x, 5s)
                   .exitCode == 0;
    };
    std::vector<double> xdotool; // how long the press command itself took
    // Press, the time from xdotool's start to the first loud sample, release.
    const auto press = [&](MonitorListener& monitor, LivePlayer* tone) -> std::optional<double> {
        if (!monitor.WaitForQuiet(150ms, 5s)) return std::nullopt;
        monitor.Arm();
        const auto pressed = Clock::now();
        const bool sent = e2e::Run({"xdotool", "mousedown", "1"}, x, 5s).exitCode == 0;
        xdotool.push_back(Ms(Clock::now() - pressed));
        if (tone) tone->Play(true);
        const auto heard = sent ? monitor.WaitForLoud(3s) : std::nullopt;
        if (tone) tone->Play(false);
        e2e::Run({"xdotool", "mouseup", "1"}, x, 5s);
        std::this_thread::sleep_for(400ms); // the fade, then a pause
        if (!heard) return std::nullopt;
        return Ms(*heard - pressed);
    };

    std::vector<double> klavetta, live;
    for (int k = 0; k < kPresses; ++k) {
        if (!moveTo(e2e::KeyCentre(9))) return "failed: xdotool could not move the pointer";
        if (auto ms = press(*ours, nullptr)) klavetta.push_back(*ms);
        if (!moveTo(e2e::kBlank)) return "failed: xdotool could not move the pointer";
        if (auto ms = press(*theirs, player.get())) live.push_back(*ms);
        if (player->failed()) return "failed: the live player's stream broke";
        if (!program->Alive()) return "failed: klavetta ended\n" + program->ErrorOutput();
    }
    program->Terminate();
    if (klavetta.empty() || live.empty()) return "failed: a press was never heard";
    const auto a = live::Summarise(klavetta), b = live::Summarise(live);
    char text[320];
    std::snprintf(
        text, sizeof text,
        "klavetta median %s, live player median %s, difference %.1f ms, buffer %d ms "
        "(heard %zu + %zu of %d + %d presses; xdotool mousedown itself took median %.1f ms)",
        live::Describe(a).c_str(), live::Describe(b).c_str(), a.median - b.median, bufferMs,
        klavetta.size(), live.size(), kPresses, kPresses, live::Summarise(xdotool).median);
    return text;
}

} // namespace

int main(int argc, char* argv[]) {
    ::signal(SIGPIPE, SIG_IGN);
    for (const char* tool : {"Xvfb", "xdotool", "xclip", "parec", "pactl"}) {
        if (!live::OnPath(tool)) {
            std::cout << "keypress_to_sound: skipped, " << tool << " is not installed\n";
            return 0;
        }
    }
    std::cout << "Key press to sound: " << kPresses
              << " presses of La each, beside a pa_simple player with the same buffer"
                 " (on PipeWire it goes through pipewire-pulse)\n";
    const Route routes[] = {
        {"PulseAudio", ServerKind::PulseAudio, "pulseaudio"},
        {"PipeWire through pulse", ServerKind::PipeWire, "pulseaudio"},
        {"PipeWire direct", ServerKind::PipeWire, "pipewire"},
    };
    // An argument picks the routes whose names contain it ("PipeWire", "pulse", ...).
    const std::string only = argc > 1 ? argv[1] : "";
    for (const Route& route : routes)
        if (std::string(route.name).find(only) != std::string::npos)
            std::cout << route.name << ": " << Measure(route) << std::endl;
    return 0;
}
