// Cost of the renderer per voice-frame, next to a plain scalar loop of the same algorithm.
#include "output_rate.h"
#include "synth.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

// The algorithm step by step: one voice at a time, one frame at a time.
struct PlainVoices {
    std::int32_t level[kVoiceCount] = {};
    std::int32_t frame[kVoiceCount] = {};

    void render(std::int16_t* pcm, std::uint32_t frames, std::uint32_t rateHz) {
        std::memset(pcm, 0, frames * 4);
        for (int n = 0; n < kVoiceCount; ++n) {
            if (level[n] == 0) continue;
            const double e = (n + 3) / 12.0;
            const double power = n == 9 ? 2.0 : std::exp(e * std::log(2.0));
            const float step = static_cast<float>(power * 2048 * 440 / rateHz);
            for (std::uint32_t j = 0; j < frames; ++j) {
                if (level[n] == 0) continue;
                frame[n] = static_cast<std::int32_t>(static_cast<std::uint32_t>(frame[n]) + 1);
                const auto k = std::llrint(double(frame[n]) * step) & 2047;
                const std::int32_t s = SineTable[k] * level[n];
                const long v = std::lrint(s / 4000.0) + pcm[2 * j];
                const auto c = static_cast<std::int16_t>(std::clamp<long>(v, -32768, 32767));
                pcm[2 * j + 1] = c;
                pcm[2 * j] = c;
                if (level[n] < 4000) --level[n];
            }
        }
    }
};

void SetVoices(int count, std::int32_t level) {
    for (int n = 0; n < kVoiceCount; ++n) {
        VoiceFrame[n].store(n * 1000);
        VoiceLevel[n].store(n < count ? level : 0);
    }
}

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
    SetVoices(voices, fading ? 3999 : kFullLevel);
    for (auto _ : state) {
        // Fading voices are put back near the top of their fade so every buffer has work.
        if (fading)
            for (int n = 0; n < voices; ++n) VoiceLevel[n].store(3999);
        RenderStream(0, pcm.data(), std::uint32_t(frames) * 4, nullptr);
        benchmark::DoNotOptimize(pcm.data());
    }
    Report(state, voices, frames);
    SetVoices(0, 0);
}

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
