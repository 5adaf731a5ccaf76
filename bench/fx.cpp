// How many times faster than real time each effect, and all nine in a chain, process
// 44100 Hz stereo on one core, in 10 ms blocks as the library's update thread does; and the
// library's chain of nine (16-bit in and out), steady and with an effect switched on or
// off in every block, so that the crossfade's cost shows.
#include "chain.h"
#include "effect.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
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

// Runs process over signal a block of kBlockFrames at a time, round and round, one block an
// iteration; untimed runs before each block with the clock stopped. Reports seconds of
// audio per second of processing.
template <typename Sample, typename Process>
void FeedBlocks(benchmark::State& state, const std::vector<Sample>& signal, Process&& process,
                const std::function<void()>& untimed = {}) {
    std::vector<Sample> block(static_cast<std::size_t>(kBlockFrames) * kChannels);
    const std::size_t blocks = signal.size() / block.size();
    std::size_t next = 0;
    std::int64_t frames = 0;
    for (auto _ : state) {
        if (untimed) {
            state.PauseTiming();
            untimed();
            state.ResumeTiming();
        }
        std::copy_n(signal.begin() + static_cast<std::ptrdiff_t>(next * block.size()), block.size(),
                    block.begin());
        process(block.data());
        benchmark::DoNotOptimize(block.data());
        benchmark::ClobberMemory();
        next = (next + 1) % blocks;
        frames += kBlockFrames;
    }
    state.counters["xRealtime"] =
        benchmark::Counter(static_cast<double>(frames) / kRate, benchmark::Counter::kIsRate);
}

void Run(benchmark::State& state, std::vector<std::unique_ptr<fx::Effect>>& chain) {
    FeedBlocks(state, TestSignal(), [&](float* block) {
        for (auto& effect : chain) effect->process(block, kBlockFrames);
    });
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

std::vector<std::int16_t> TestSignal16() {
    const std::vector<float> s = TestSignal();
    std::vector<std::int16_t> out(s.size());
    for (std::size_t i = 0; i < s.size(); ++i)
        out[i] = static_cast<std::int16_t>(std::lrint(s[i] * 32767.0f));
    return out;
}

// switchEveryBlock: before each block the chorus (type 0) is removed or attached again, so
// that every block runs one crossfade. Attaching allocates, which the library does on the
// control thread: it is left out of the timing.
void LibraryChain(benchmark::State& state, bool switchEveryBlock) {
    bass::EffectChain chain(kRate, kChannels, kBlockFrames);
    auto attach = [&](unsigned type, std::uint32_t handle) {
        auto effect = fx::MakeEffect(type);
        effect->prepare(kRate, kChannels);
        chain.insert(handle, 0, std::move(effect));
    };
    for (unsigned type = 0; type < 9; ++type) attach(type, type + 1);
    std::uint32_t chorus = 1, nextHandle = 10;
    bool chorusOn = true;
    std::function<void()> untimed;
    if (switchEveryBlock) {
        untimed = [&] {
            if (chorusOn) {
                chain.remove(chorus);
            } else {
                chorus = nextHandle++;
                attach(0, chorus);
            }
            chorusOn = !chorusOn;
            chain.collect();
        };
    }
    FeedBlocks(
        state, TestSignal16(), [&](std::int16_t* block) { chain.process(block, kBlockFrames); },
        untimed);
}

} // namespace

int main(int argc, char** argv) {
    for (unsigned type = 0; type < 9; ++type) {
        benchmark::RegisterBenchmark((std::string("fx/") + kNames[type]).c_str(), Effect, type);
    }
    benchmark::RegisterBenchmark("fx/all_nine_chained", AllNineChained);
    benchmark::RegisterBenchmark("chain/nine_steady", LibraryChain, false);
    benchmark::RegisterBenchmark("chain/nine_switching_every_block", LibraryChain, true);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
