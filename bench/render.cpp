// Cost of the renderer per voice-frame, next to a plain scalar loop of the same algorithm.
#include "output_rate.h"
#include "synth.h"

#include "../tests/synth/plain_render.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

// Gives the first count voices the level and sets the rest to 0, which BeginVoice skips. Counters
// start 1000 frames apart, so voice 3 begins at 3000.
void SetVoices(int count, std::int32_t level) {
    for (int n = 0; n < kVoiceCount; ++n) {
        VoiceFrame[n].store(n * 1000);
        VoiceLevel[n].store(n < count ? level : 0);
    }
}

// Call after the timing loop, once iterations() is final. kIsRate with kInvert yields elapsed
// seconds divided by voice-frames; 20 voices and 441 frames count 8820 per iteration.
void Report(benchmark::State& state, int voices, int frames) {
    const double voiceFrames = double(voices) * frames * state.iterations();
    state.counters["ns_per_voice_frame"] =
        benchmark::Counter(voiceFrames, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Arguments: voices, frames per buffer, fading (0 held, 1 fading from 3999).
void BM_RenderStream(benchmark::State& state) {
    BuildSineTable();
    SetOutputRate(44100);
    const int voices = int(state.range(0));
    const int frames = int(state.range(1));
    const bool fading = state.range(2) != 0;
    std::vector<std::int16_t> pcm(std::size_t(frames) * 2);
    // 3999 is the highest level BeginVoice treats as fading; at kFullLevel a voice is held and
    // rendering leaves its level alone.
    SetVoices(voices, fading ? 3999 : kFullLevel);
    for (auto _ : state) {
        // Fading voices are put back near the top of their fade so every buffer has work.
        if (fading)
            for (int n = 0; n < voices; ++n) VoiceLevel[n].store(3999);
        // The length is in bytes, four per stereo frame. A fading voice loses one level per frame:
        // 441 frames take it from 3999 to 3558, while 4096 frames leave its last 97 silent.
        RenderStream(0, pcm.data(), std::uint32_t(frames) * 4, nullptr);
        benchmark::DoNotOptimize(pcm.data());
    }
    Report(state, voices, frames);
    // The voice table is global and outlives this run, so its levels are cleared.
    SetVoices(0, 0);
}

// Keeps levels and counters in a local PlainVoices, seeded with the values SetVoices would store.
void BM_PlainLoop(benchmark::State& state) {
    BuildSineTable();
    const int voices = int(state.range(0));
    const int frames = int(state.range(1));
    const bool fading = state.range(2) != 0;
    std::vector<std::int16_t> pcm(std::size_t(frames) * 2);
    PlainVoices plain;
    for (int n = 0; n < voices; ++n) {
        plain.level[n] = fading ? 3999 : kFullLevel;
        plain.frame[n] = n * 1000;
    }
    for (auto _ : state) {
        if (fading)
            for (int n = 0; n < voices; ++n) plain.level[n] = 3999;
        plain.render(pcm.data(), std::uint32_t(frames), 44100);
        benchmark::DoNotOptimize(pcm.data());
    }
    Report(state, voices, frames);
}

void Cases(benchmark::internal::Benchmark* b) {
    for (int frames : {441, 4096}) {
        for (int voices : {1, 13, 20}) b->Args({voices, frames, 0});
        b->Args({20, frames, 1});
    }
}

BENCHMARK(BM_RenderStream)->Apply(Cases);
BENCHMARK(BM_PlainLoop)->Apply(Cases);

} // namespace

BENCHMARK_MAIN();
