// One thread plays the keys as fast as it can while another renders: no start, release or
// fade step may be lost, and a restarted voice must restart from counter 0.
#include "synth_fixture.h"

#include <atomic>
#include <random>
#include <thread>

namespace {

constexpr int kFramesPerCall = 64;

TEST_F(SynthTest, StressStartsAndReleasesAgainstTheRenderer) {
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> callsDone{0};
    std::thread renderer([&] {
        std::int16_t pcm[kFramesPerCall * 2];
        while (!stop.load()) {
            RenderStream(0, pcm, sizeof pcm, nullptr);
            callsDone.fetch_add(1);
        }
    });

    std::mt19937 rng(12345);
    bool held[kVoiceCount] = {};
    int failures = 0;
    for (int i = 0; i < 200000 && failures < 10; ++i) {
        const auto v = static_cast<std::uint8_t>(rng() % 13);
        if (!held[v] && rng() % 2) {
            const std::int32_t before = VoiceLevel[v].load();
            const std::uint64_t callsBefore = callsDone.load();
            StartVoice(v);
            held[v] = true;
            // A start is never undone by the renderer...
            if (VoiceLevel[v].load() != kFullLevel) ++failures;
            // ...and its counter reset survives: only frames rendered since can be counted.
            const std::int64_t frame = VoiceFrame[v].load();
            const std::uint64_t calls = callsDone.load() - callsBefore + 1;
            if (before != kFullLevel && frame > std::int64_t(calls) * kFramesPerCall) {
                ADD_FAILURE() << "counter reset lost: " << frame << " after " << calls << " calls";
                ++failures;
            }
        } else if (held[v]) {
            if (VoiceLevel[v].load() != kFullLevel) {
                ADD_FAILURE() << "held voice " << int(v) << " lost its level";
                ++failures;
            }
            ReleaseVoice(v);
            held[v] = false;
            if (VoiceLevel[v].load() >= kFullLevel) {
                ADD_FAILURE() << "release of voice " << int(v) << " lost";
                ++failures;
            }
        } else {
            // Releasing a fading voice lowers it by at least one (the renderer only lowers).
            const std::int32_t before = VoiceLevel[v].load();
            ReleaseVoice(v);
            const std::int32_t after = VoiceLevel[v].load();
            if (before > 0 && after > before - 1) {
                ADD_FAILURE() << "fade release lost: " << before << " -> " << after;
                ++failures;
            }
        }
    }
    stop.store(true);
    renderer.join();
    EXPECT_EQ(failures, 0);

    // Let go of everything: every voice falls silent within one fade.
    for (int v = 0; v < kVoiceCount; ++v)
        if (VoiceLevel[v].load() == kFullLevel) ReleaseVoice(static_cast<std::uint8_t>(v));
    Render(kFullLevel);
    for (int v = 0; v < kVoiceCount; ++v) EXPECT_EQ(VoiceLevel[v].load(), 0) << v;
}

// Decrements from both threads add up: the control thread's releases and the renderer's
// fade steps together take the level down by exactly their sum.
TEST_F(SynthTest, StressReleasesDuringAFadeAddUp) {
    for (int round = 0; round < 200; ++round) {
        SetVoice(0, 3999, 0);
        std::atomic<bool> go{false};
        std::thread renderer([&] {
            std::int16_t pcm[2];
            while (!go.load()) {
            }
            for (int f = 0; f < 1000; ++f) RenderStream(0, pcm, 4, nullptr);
        });
        go.store(true);
        for (int r = 0; r < 1000; ++r) ReleaseVoice(0);
        renderer.join();
        // One frame per call: the counter tells how many fade steps the renderer took.
        const std::int32_t rendered = VoiceFrame[0].load();
        EXPECT_EQ(VoiceLevel[0].load(), 3999 - 1000 - rendered) << "round " << round;
        EXPECT_LE(rendered, 1000);
    }
}

} // namespace
