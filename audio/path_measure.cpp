#include "path_measure.h"

#include "bass.h"
#include "listing.h"
#include "output.h"
#include "playing_defaults.h"
#include "synth.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <thread>

namespace path {
namespace {

using namespace std::chrono_literals;

constexpr std::uint8_t kVoice = 9; // La, 880 Hz, the key the window's tests press
constexpr auto kPoll = 2ms;
constexpr auto kLatencyWait = 5s;
constexpr auto kFirstSoundWait = 3s;
// Bursts: held this long, then released into the 91 ms fade; the next begins once the
// recording has been quiet this long.
constexpr auto kBurstHold = 60ms;
constexpr auto kQuietBefore = 150ms;
constexpr auto kQuietWait = 3s;
constexpr auto kHeardWait = 2s;
constexpr auto kNoiseSpan = 300ms;
constexpr int kPhaseSpreadUs = 20'000; // more than an update period and a server's cycle
// A burst is heard at the first sample this loud, and at least this many times the loudest
// sample of the quiet before the bursts.
// A stream keeps one phase between the update passes and the server's cycle for its life,
// and the delay a press meets depends on it by up to a server period: the bursts are played
// on streams made anew this many bursts apart, at the same length.
constexpr int kBurstsPerStream = 5;
constexpr int kLeastLoud = 200;
constexpr int kOverNoise = 4;
// Find-minbuf: a length is judged after the rebuild has settled.
constexpr auto kSettle = 500ms;
// A length that breaks in its step is held once more before the descent ends there: one late
// wake-up of the machine in a short step would otherwise end it a few ms early, and two
// searches in a row would differ by that much.
constexpr int kTriesPerStep = 2;
// The candidate is confirmed by holds in a row, each on a stream made anew, each this many
// steps long and no shorter than kConfirmAtLeast: a length that breaks once in a few seconds
// often holds one short step, and once in 20 s often holds one 10 s hold.
constexpr int kConfirmHolds = 2;
constexpr int kConfirmSteps = 2;
constexpr auto kConfirmAtLeast = 10s;

double Ms(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

std::string LibraryFailure(const std::string& what) {
    std::string text = what + " (error " + std::to_string(BASS_ErrorGetCode()) + ")";
    const std::string reason = BASS_ErrorGetReason();
    if (!reason.empty()) text += ": " + reason;
    return text;
}

// The output started as the window starts it (the controller's start-up, at the length
// asked for), the tone generator's stream playing, and a recording of where it is heard, read
// into memory as it comes.
class Session {
public:
    Session() : clock_(playing::kRateHz, playing::kRateHz) {} // a second either side of a frame
    ~Session() {
        capture_.reset();
        if (opened_) StopOutput();
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool open(const Options& options, PathNames* names, int* bufferMs, int* deviceLatencyMs,
              std::string* failure) {
        OutputDevice = options.device;
        StartBufferMs = options.bufferMs.value_or(0);
        TakeOutputErrors();
        if (!TryStartOutput()) {
            *failure = LibraryFailure("the output device could not be opened");
            if (failure->find("no sound server answers") != std::string::npos)
                *failure += " (measuring hears the output on a PulseAudio or PipeWire server)";
            BASS_Free();
            return false;
        }
        opened_ = true;
        if (!Started("the output could not be started", failure)) return false;
        *bufferMs = BufferLength;
        minbufMs_ = static_cast<int>(DeviceInfo.minbuf);
        // The device latency, as the window waits for it: measured while the stream plays at
        // its length (a server's sink comes down to the buffer a stream asks for).
        const auto until = std::chrono::steady_clock::now() + kLatencyWait;
        while (!FinishStartUp() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(10ms);
        *deviceLatencyMs = static_cast<int>(DeviceInfo.latency);
        BASS_DEVICEINFO device{};
        if (BASS_GetDeviceInfo(BASS_DEVICE_CURRENT, &device)) {
            names->driver = device.driver;
            names->output = device.name;
        }

        bass::CaptureRequest request;
        request.source = options.input;
        request.rateHz = playing::kRateHz;
        capture_ = bass::OpenCapture(request, failure);
        if (!capture_) return false;
        names->input = capture_->source();
        names->inputIsMonitor = capture_->isMonitor();
        names->inputLatencyMs = capture_->reportedLatencyMs();
        const auto firstSound = std::chrono::steady_clock::now() + kFirstSoundWait;
        while (recorded() < FramesIn(kNoiseSpan)) {
            if (std::chrono::steady_clock::now() > firstSound) {
                *failure = "nothing came from " + names->input + " in 3 s";
                return false;
            }
            if (lost(failure)) return false;
            waitFor(kPoll);
        }
        return true;
    }

    int minbufMs() const { return minbufMs_; }

    // A new stream at that length, as the window's "-" and "+" make one; *actualMs the length
    // the library took (it has a shortest).
    bool rebuild(int bufferMs, int* actualMs, std::string* failure) {
        TakeOutputErrors();
        RebuildStreamAt(bufferMs);
        *actualMs = BufferLength;
        return Started("the stream could not be made anew at " + std::to_string(bufferMs) + " ms",
                       failure);
    }

    // Takes in what the recording holds.
    void pump() {
        if (!capture_) return;
        std::int16_t block[2 * 1024];
        while (std::size_t n = capture_->read(block, 1024))
            frames_.insert(frames_.end(), block, block + 2 * n);
        bass::CaptureStamp stamps[64];
        while (std::size_t n = capture_->readStamps(stamps, 64))
            for (std::size_t i = 0; i < n; ++i) clock_.add(stamps[i]);
    }
    // Reads the recording as it comes for that long.
    void waitFor(std::chrono::steady_clock::duration span) {
        const auto until = std::chrono::steady_clock::now() + span;
        for (auto left = span; left > 0ms; left = until - std::chrono::steady_clock::now()) {
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, kPoll));
            pump();
        }
        pump();
    }

    std::size_t recorded() const { return frames_.size() / 2; }
    std::span<const std::int16_t> frames() const { return frames_; }
    const FrameClock& clock() const { return clock_; }
    // Frames the recording dropped (the reader was late) shift what follows: said as a failure.
    std::uint64_t dropped() const { return capture_ ? capture_->droppedFrames() : 0; }
    std::size_t FramesIn(std::chrono::steady_clock::duration span) const {
        return static_cast<std::size_t>(std::chrono::duration<double>(span).count() *
                                        static_cast<double>(playing::kRateHz));
    }

    bool lost(std::string* failure) const {
        std::string reason;
        if (capture_ && capture_->lost(&reason)) {
            *failure = "the recording stopped: " + reason;
            return true;
        }
        BASS_OUTPUTSTATE state{};
        if (BASS_GetOutputState(&state) && state.lost) {
            *failure = std::string("the output was lost: ") + state.reason;
            return true;
        }
        return false;
    }
    std::uint32_t underruns() const {
        BASS_OUTPUTSTATE state{};
        return BASS_GetOutputState(&state) ? state.underruns : 0;
    }
    // The frames the device takes at a time now: a graph's quantum, a server's request.
    int periodFrames() const {
        BASS_OUTPUTSTATE state{};
        return BASS_GetOutputState(&state) ? static_cast<int>(state.periodFrames) : 0;
    }

private:
    // Whether the controller's last step left a stream playing; if not, *failure says what
    // the controller met.
    static bool Started(const std::string& what, std::string* failure) {
        const std::string errors = TakeOutputErrors();
        if (StreamHandle != 0 && errors.empty()) return true;
        *failure = what + (errors.empty() ? "" : ": " + errors);
        return false;
    }

    bool opened_ = false;
    int minbufMs_ = 0;
    std::unique_ptr<bass::Capture> capture_;
    std::vector<std::int16_t> frames_;
    FrameClock clock_;
};

// Waits until the last `quiet` of the recording stayed under threshold; false at the deadline.
bool WaitForQuiet(Session& session, int threshold, std::chrono::milliseconds quiet,
                  std::chrono::milliseconds deadline) {
    const std::size_t span = session.FramesIn(quiet);
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        const std::size_t end = session.recorded();
        if (end >= span && PeakLevel(session.frames(), end - span, end) < threshold) return true;
        if (std::chrono::steady_clock::now() > until) return false;
        session.waitFor(kPoll);
    }
}

std::string Describe(const PathNames& names) {
    std::string text = "on " + names.output + " (" + names.driver + "), heard on " + names.input;
    if (!names.inputIsMonitor) {
        char latency[64];
        std::snprintf(latency, sizeof latency, " (input latency reported: %.1f ms)",
                      names.inputLatencyMs);
        text += latency;
    } else {
        text += " (the output's monitor)";
    }
    return text;
}

std::string NamesJson(const PathNames& names) {
    return "\"driver\": " + JsonString(names.driver) + ", \"output\": " + JsonString(names.output) +
           ", \"input\": " + JsonString(names.input) +
           ", \"input_is_monitor\": " + (names.inputIsMonitor ? "true" : "false") +
           ", \"input_latency_ms\": " + JsonNumber(names.inputLatencyMs);
}

} // namespace

bool ListInputs(std::vector<InputName>* inputs, std::string* reason) {
    return bass::ListInputs(inputs, reason);
}

LatencyFigures MeasureLatency(const Options& options) {
    LatencyFigures figures;
    Session session;
    if (!session.open(options, &figures.names, &figures.bufferMs, &figures.deviceLatencyMs,
                      &figures.failure))
        return figures;

    const std::size_t noiseFrames = session.FramesIn(kNoiseSpan);
    const int noise =
        PeakLevel(session.frames(), session.recorded() - noiseFrames, session.recorded());
    const int threshold = std::max(kLeastLoud, kOverNoise * noise);
    if (threshold >= kSineAmplitude / 2) {
        figures.failure = figures.names.input + " is too loud to hear the bursts over (peak " +
                          std::to_string(noise) + " of 32767 before they began)";
        return figures;
    }

    struct Burst {
        std::int64_t startNs;
        std::size_t onsetFrame;
    };
    std::vector<Burst> heard;
    int missedInARow = 0;
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> phase(0, kPhaseSpreadUs);
    for (int b = 0; b < options.bursts; ++b) {
        if (b > 0 && b % kBurstsPerStream == 0) {
            int actualMs = 0;
            if (!session.rebuild(figures.bufferMs, &actualMs, &figures.failure)) return figures;
            session.waitFor(kSettle);
        }
        if (!WaitForQuiet(session, threshold, kQuietBefore, kQuietWait)) {
            figures.failure = figures.names.input + " never fell quiet between the bursts";
            return figures;
        }
        if (session.lost(&figures.failure)) return figures;
        // A press comes at any moment of the update pass and of the server's cycle: so does
        // each burst, or a run would sample one phase of the two and call it the latency.
        session.waitFor(std::chrono::microseconds(phase(random)));
        // Frames recorded so far were recorded before the press: the burst is after them.
        const std::size_t from = session.recorded();
        const auto started = std::chrono::steady_clock::now();
        const std::int64_t startNs = bass::MonotonicNs();
        StartVoice(kVoice);
        ++figures.played;
        bool released = false;
        std::optional<std::size_t> onset;
        std::size_t searched = from;
        while (!(onset && released)) {
            session.waitFor(kPoll);
            const auto since = std::chrono::steady_clock::now() - started;
            if (!released && since >= kBurstHold) {
                ReleaseVoice(kVoice);
                released = true;
            }
            if (!onset) {
                onset = FirstLoudFrame(session.frames(), searched, session.recorded(), threshold);
                searched = session.recorded();
            }
            if (!onset && since > kHeardWait) break;
        }
        if (!released) ReleaseVoice(kVoice);
        if (onset) {
            heard.push_back({startNs, *onset});
            missedInARow = 0;
        } else if (++missedInARow == 3) {
            figures.failure =
                "no sound was heard on " + figures.names.input + " (3 bursts in a row)";
            return figures;
        }
    }
    if (session.dropped() > 0) {
        figures.failure = "the recording dropped " + std::to_string(session.dropped()) +
                          " frames: the measurement could not keep up";
        return figures;
    }
    std::vector<double> delays;
    for (const Burst& b : heard)
        if (const auto at = session.clock().recordedAtNs(b.onsetFrame))
            delays.push_back((*at - b.startNs) / 1e6);
    if (delays.size() * 2 < static_cast<std::size_t>(figures.played)) {
        figures.failure = "only " + std::to_string(delays.size()) + " of " +
                          std::to_string(figures.played) + " bursts were heard on " +
                          figures.names.input;
        return figures;
    }
    figures.delaysMs = delays;
    figures.heard = Summarise(delays);
    figures.periodFrames = session.periodFrames();
    figures.measured = true;
    return figures;
}

std::string LatencyText(const LatencyFigures& f) {
    if (!f.measured) return "klavetta: the latency was not measured: " + f.failure + "\n";
    char text[512];
    std::snprintf(text, sizeof text,
                  "Latency %s\n"
                  "%zu of %d bursts heard: median %.1f ms, minimum %.1f ms, maximum %.1f ms, "
                  "spread %.1f ms\n"
                  "The library reports: buffer %d ms + device latency %d ms = %d ms\n",
                  Describe(f.names).c_str(), f.heard.count, f.played, f.heard.medianMs,
                  f.heard.minMs, f.heard.maxMs, f.heard.spreadMs, f.bufferMs, f.deviceLatencyMs,
                  f.bufferMs + f.deviceLatencyMs);
    return text;
}

std::string LatencyJson(const LatencyFigures& f) {
    std::string json = "{\"measured\": " + std::string(f.measured ? "true" : "false");
    if (!f.measured) return json + ", \"error\": " + JsonString(f.failure) + "}\n";
    json += ", " + NamesJson(f.names);
    json += ", \"bursts\": " + std::to_string(f.played) +
            ", \"heard\": " + std::to_string(f.heard.count);
    json += ", \"median_ms\": " + JsonNumber(f.heard.medianMs) +
            ", \"min_ms\": " + JsonNumber(f.heard.minMs) +
            ", \"max_ms\": " + JsonNumber(f.heard.maxMs) +
            ", \"spread_ms\": " + JsonNumber(f.heard.spreadMs);
    json += ", \"buffer_ms\": " + std::to_string(f.bufferMs) +
            ", \"period_frames\": " + std::to_string(f.periodFrames) +
            ", \"device_latency_ms\": " + std::to_string(f.deviceLatencyMs) +
            ", \"reported_latency_ms\": " + std::to_string(f.bufferMs + f.deviceLatencyMs);
    json += ", \"delays_ms\": [";
    for (std::size_t i = 0; i < f.delaysMs.size(); ++i)
        json += (i ? ", " : "") + JsonNumber(f.delaysMs[i]);
    return json + "]}\n";
}

namespace {

// Holds the tone at the stream's length for `span` after the rebuild settled: the underruns
// the library counted and the breaks heard meanwhile.
StepResult Hold(Session& session, int bufferMs, std::chrono::steady_clock::duration span,
                const BreakRule& rule) {
    StepResult step;
    step.bufferMs = bufferMs;
    session.waitFor(kSettle);
    const std::uint32_t before = session.underruns();
    const std::size_t from = session.recorded();
    const auto started = std::chrono::steady_clock::now();
    session.waitFor(span);
    step.seconds = Ms(std::chrono::steady_clock::now() - started) / 1000.0;
    step.underruns = session.underruns() - before;
    step.breaks = FindBreaks(session.frames(), from, session.recorded(), rule).count;
    return step;
}

} // namespace

MinbufFigures FindMinbuf(const Options& options, void (*progress)(const StepResult&)) {
    MinbufFigures figures;
    const auto began = std::chrono::steady_clock::now();
    Session session;
    int deviceLatencyMs = 0;
    if (!session.open(options, &figures.names, &figures.startMs, &deviceLatencyMs,
                      &figures.failure))
        return figures;
    {
        // The library's own shortest, asked for before the tone sounds.
        int probe = 0;
        if (!session.rebuild(0, &probe, &figures.failure)) return figures;
        figures.libraryShortestMs = probe;
        if (!session.rebuild(figures.startMs, &probe, &figures.failure)) return figures;
    }

    StartVoice(kVoice); // held through the search
    struct Release {
        ~Release() { ReleaseVoice(kVoice); }
    } release;
    const std::size_t from = session.recorded();
    session.waitFor(kSettle);
    const auto toneFrom = FirstLoudFrame(session.frames(), from, session.recorded(), kLeastLoud);
    if (!toneFrom) {
        figures.failure = "the tone was not heard on " + figures.names.input;
        return figures;
    }
    // Under half the tone's level for a millisecond is a gap; on a monitor, where the tone
    // comes as it was played, a step of a quarter of its level is a piece left out; what
    // follows within 20 ms is the same break.
    const int level =
        PeakLevel(session.frames(), *toneFrom + session.FramesIn(50ms), session.recorded());
    BreakRule rule;
    rule.threshold = level / 2;
    rule.minFrames = session.FramesIn(1ms);
    rule.maxStep = figures.names.inputIsMonitor ? level / 4 : 0;
    rule.mergeFrames = session.FramesIn(20ms);
    if (rule.threshold < kLeastLoud / 2) {
        figures.failure = "the tone is too quiet on " + figures.names.input;
        return figures;
    }
    const auto span = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(options.stepSeconds));

    const auto play = [&](int bufferMs, std::chrono::steady_clock::duration holdFor,
                          StepResult* step) {
        int actual = 0;
        if (!session.rebuild(bufferMs, &actual, &figures.failure)) return false;
        *step = Hold(session, actual, holdFor, rule);
        figures.steps.push_back(*step);
        if (progress) progress(*step);
        return !session.lost(&figures.failure);
    };

    // The starting length has a second try as every step has: one underrun in its first
    // second, at the default length, was seen to end whole searches.
    int length = figures.startMs;
    StepResult step;
    bool startHeld = false;
    for (int k = 0; k < kTriesPerStep && !startHeld; ++k) {
        if (!play(length, span, &step)) return figures;
        startHeld = step.held();
    }
    if (!startHeld) {
        figures.firstFailingMs = length;
        figures.failure = "the starting length, " + std::to_string(length) +
                          " ms, already broke: start longer with --buffer";
        figures.searchSeconds = Ms(std::chrono::steady_clock::now() - began) / 1000.0;
        return figures;
    }
    while (length > figures.libraryShortestMs) {
        bool held = false;
        for (int k = 0; k < kTriesPerStep && !held; ++k) {
            if (!play(length - 1, span, &step)) return figures;
            held = step.held();
        }
        if (!held) {
            figures.firstFailingMs = length - 1;
            break;
        }
        --length;
    }
    // The shortest that held is held again, longer; one that breaks then was lucky in its
    // step, and the next longer is tried, up to the length the search started from.
    const auto confirmSpan =
        std::max<std::chrono::steady_clock::duration>(kConfirmSteps * span, kConfirmAtLeast);
    const int confirmFromMs = length;
    bool confirmed = false;
    for (;;) {
        confirmed = true;
        for (int hold = 0; hold < kConfirmHolds && confirmed; ++hold) {
            if (!play(length, confirmSpan, &step)) return figures;
            confirmed = step.held();
        }
        if (confirmed) break;
        figures.firstFailingMs = length;
        if (length == figures.startMs) break;
        ++length;
    }
    if (!confirmed) {
        figures.failure = "no length from " + std::to_string(confirmFromMs) + " to " +
                          std::to_string(figures.startMs) + " ms held twice in a row";
        return figures;
    }
    figures.shortestMs = length;
    figures.measured = true;
    figures.searchSeconds = Ms(std::chrono::steady_clock::now() - began) / 1000.0;
    return figures;
}

std::string StepText(const StepResult& s) {
    char text[160];
    std::snprintf(text, sizeof text, "%d ms: %s (%u underruns, %d breaks in %.1f s)\n", s.bufferMs,
                  s.held() ? "held" : "broke", s.underruns, s.breaks, s.seconds);
    return text;
}

std::string MinbufText(const MinbufFigures& f) {
    if (!f.measured) return "klavetta: the shortest buffer was not found: " + f.failure + "\n";
    char text[512];
    if (f.firstFailingMs)
        std::snprintf(text, sizeof text,
                      "Shortest buffer %s\nHeld: %d ms; first that broke: %d ms (searched from "
                      "%d ms in %.0f s)\n",
                      Describe(f.names).c_str(), *f.shortestMs, *f.firstFailingMs, f.startMs,
                      f.searchSeconds);
    else
        std::snprintf(text, sizeof text,
                      "Shortest buffer %s\nHeld: %d ms, the library's shortest; none broke "
                      "(searched from %d ms in %.0f s)\n",
                      Describe(f.names).c_str(), *f.shortestMs, f.startMs, f.searchSeconds);
    return text;
}

std::string MinbufJson(const MinbufFigures& f) {
    std::string json = "{\"measured\": " + std::string(f.measured ? "true" : "false");
    if (!f.measured) json += ", \"error\": " + JsonString(f.failure);
    json += ", " + NamesJson(f.names);
    json += ", \"start_ms\": " + std::to_string(f.startMs);
    json += ", \"shortest_ms\": " + JsonInteger(f.shortestMs);
    json += ", \"first_failing_ms\": " + JsonInteger(f.firstFailingMs);
    json += ", \"library_shortest_ms\": " + std::to_string(f.libraryShortestMs);
    json += ", \"search_seconds\": " + JsonNumber(f.searchSeconds);
    json += ", \"steps\": [";
    for (std::size_t i = 0; i < f.steps.size(); ++i) {
        const StepResult& s = f.steps[i];
        json += std::string(i ? ", " : "") + "{\"buffer_ms\": " + std::to_string(s.bufferMs) +
                ", \"seconds\": " + JsonNumber(s.seconds) +
                ", \"underruns\": " + std::to_string(s.underruns) +
                ", \"breaks\": " + std::to_string(s.breaks) +
                ", \"held\": " + (s.held() ? "true" : "false") + "}";
    }
    return json + "]}\n";
}

} // namespace path
