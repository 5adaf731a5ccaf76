// How many times faster than real time each effect, and all nine in a chain, process
// 44100 Hz stereo on one core, in 10 ms blocks as the library's update thread does.
#include "effect.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr double kRate = 44100.0;
constexpr int kChannels = 2;
constexpr int kBlockFrames = 441;
constexpr const char* kNames[9] = {"chorus", "compressor", "distortion", "echo",        "flanger",
                                   "gargle", "i3dl2",      "param_eq",   "waves_reverb"};

// A second of music-like test signal: two detuned tones plus quiet noise, -6 dBFS peaks.
std::vector<float> TestSignal() {
    std::vector<float> s(static_cast<std::size_t>(kRate) * kChannels);
    std::uint32_t seed = 12345;
    double p1 = 0.0, p2 = 0.0;
    for (std::size_t f = 0; f < s.size() / kChannels; ++f) {
        seed = seed * 1664525u + 1013904223u;
        const float noise = static_cast<float>(static_cast<std::int32_t>(seed)) * 4.6e-10f * 0.05f;
        p1 += 220.0 / kRate;
        p2 += 331.0 / kRate;
        const float tone = static_cast<float>(0.25 * std::sin(6.283185307 * p1) +
                                              0.2 * std::sin(6.283185307 * p2));
        s[kChannels * f] = tone + noise;
        s[kChannels * f + 1] = tone - noise;
    }
    return s;
}

void Run(benchmark::State& state, std::vector<std::unique_ptr<fx::Effect>>& chain) {
    const std::vector<float> signal = TestSignal();
    std::vector<float> block(static_cast<std::size_t>(kBlockFrames) * kChannels);
    const std::size_t blocks = signal.size() / block.size();
    std::size_t next = 0;
    std::int64_t frames = 0;
    for (auto _ : state) {
        std::copy_n(signal.begin() + static_cast<std::ptrdiff_t>(next * block.size()), block.size(),
                    block.begin());
        for (auto& effect : chain) effect->process(block.data(), kBlockFrames);
        benchmark::DoNotOptimize(block.data());
        benchmark::ClobberMemory();
        next = (next + 1) % blocks;
        frames += kBlockFrames;
    }
    // Seconds of audio per second of processing.
    state.counters["xRealtime"] =
        benchmark::Counter(static_cast<double>(frames) / kRate, benchmark::Counter::kIsRate);
}

void Effect(benchmark::State& state, unsigned type) {
    std::vector<std::unique_ptr<fx::Effect>> chain;
    chain.push_back(fx::MakeEffect(type));
    chain.back()->prepare(kRate, kChannels);
    Run(state, chain);
}

void AllNineChained(benchmark::State& state) {
    std::vector<std::unique_ptr<fx::Effect>> chain;
    for (unsigned type = 0; type < 9; ++type) {
        chain.push_back(fx::MakeEffect(type));
        chain.back()->prepare(kRate, kChannels);
    }
    Run(state, chain);
}

} // namespace

int main(int argc, char** argv) {
    for (unsigned type = 0; type < 9; ++type) {
        benchmark::RegisterBenchmark((std::string("fx/") + kNames[type]).c_str(), Effect, type);
    }
    benchmark::RegisterBenchmark("fx/all_nine_chained", AllNineChained);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
