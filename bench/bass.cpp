// CPU the audio library spends per second of playback: one 44100 Hz stereo stream, update
// period 10 ms, buffer minbuf + 10 ms (as the program runs it), on SDL's dummy driver. The
// figure is the process's CPU time less what the stream's own callback used (timed on its
// thread), so it holds the update thread, the device callback and SDL's device thread.
// For scale, a second benchmark runs SDL's device alone with a callback that only writes
// silence, at the same rate and period: the difference is the library's own share.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <thread>

#include <SDL.h>

#include "bass.h"

namespace {

double CpuSeconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

struct ToneSource {
    static DWORD Proc(HSTREAM, void* buffer, DWORD length, void* user) {
        auto& self = *static_cast<ToneSource*>(user);
        const double start = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        auto* out = static_cast<std::int16_t*>(buffer);
        for (DWORD i = 0; i < length / 4; ++i) {
            const std::int16_t s = self.table[self.phase];
            self.phase = (self.phase + 20) % self.table.size();
            out[2 * i] = out[2 * i + 1] = s;
        }
        const double used = CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - start;
        self.procCpuNs.fetch_add(static_cast<std::int64_t>(used * 1e9));
        return length;
    }
    ToneSource() {
        for (std::size_t i = 0; i < table.size(); ++i) {
            table[i] = static_cast<std::int16_t>(7000 * std::sin(2 * M_PI * i / table.size()));
        }
    }
    std::array<std::int16_t, 2048> table{};
    std::size_t phase = 0;
    std::atomic<std::int64_t> procCpuNs{0};
};

void BM_LibraryCpuPerSecondOfPlayback(benchmark::State& state) {
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    BASS_SetConfig(BASS_CONFIG_UPDATEPERIOD, 10);
    if (!BASS_Init(-1, 44100, BASS_DEVICE_LATENCY, nullptr, nullptr)) {
        state.SkipWithError("BASS_Init failed");
        return;
    }
    BASS_INFO info{};
    BASS_GetInfo(&info);
    BASS_SetConfig(BASS_CONFIG_BUFFER, info.minbuf + 10);
    ToneSource source;
    const HSTREAM stream = BASS_StreamCreate(info.freq, 2, 0, ToneSource::Proc, &source);
    BASS_ChannelPlay(stream, BASS_FALSE);

    double libraryCpu = 0, playedSeconds = 0;
    for (auto _ : state) {
        const double cpu0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        const std::int64_t proc0 = source.procCpuNs.load();
        const auto wall0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        const double proc = (source.procCpuNs.load() - proc0) * 1e-9;
        const double cpu = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0 - proc;
        libraryCpu += cpu;
        playedSeconds += wall;
        state.SetIterationTime(cpu); // library CPU time per second of playback
    }
    BASS_GetInfo(&info);
    BASS_Free();
    state.counters["lib_cpu_ms_per_s"] = 1000.0 * libraryCpu / playedSeconds;
    state.counters["cpu_percent"] = 100.0 * libraryCpu / playedSeconds;
    state.counters["underruns"] = info.underruns;
    state.counters["minbuf_ms"] = info.minbuf;
    state.counters["latency_ms"] = info.latency;
}
BENCHMARK(BM_LibraryCpuPerSecondOfPlayback)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMicrosecond);

void SDLCALL SilentCallback(void*, Uint8* bytes, int length) {
    SDL_memset(bytes, 0, static_cast<std::size_t>(length));
}

void BM_SdlDeviceAloneCpuPerSecond(benchmark::State& state) {
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        state.SkipWithError("no SDL audio");
        return;
    }
    SDL_AudioSpec want{}, have{};
    want.freq = 44100;
    want.format = AUDIO_S16SYS;
    want.channels = 2;
    want.samples = 221; // the library's 5 ms period at 44100 Hz
    want.callback = SilentCallback;
    const SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    SDL_PauseAudioDevice(device, 0);
    double cpuTotal = 0, wallTotal = 0;
    for (auto _ : state) {
        const double cpu0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        const auto wall0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double cpu = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
        cpuTotal += cpu;
        wallTotal +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        state.SetIterationTime(cpu);
    }
    SDL_CloseAudioDevice(device);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    state.counters["sdl_cpu_ms_per_s"] = 1000.0 * cpuTotal / wallTotal;
}
BENCHMARK(BM_SdlDeviceAloneCpuPerSecond)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
