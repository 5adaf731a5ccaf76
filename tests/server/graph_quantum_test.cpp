// A PipeWire graph runs every client at the shortest cycle any of them asks for: a stream of
// ours asks for no shorter a cycle than its buffer needs, and a longer one as the buffer grows.
#include "sound_server.h"

#include "bass.h"
#include "bass_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

namespace server {
namespace {

DWORD Silence(HSTREAM, void* buffer, DWORD length, void*) {
    std::fill_n(static_cast<char*>(buffer), length, 0);
    return length;
}

// The graph's cycle as the device takes it, once it has stayed near the expected length for
// 200 ms (a new latency takes the graph a few cycles), or the last seen after 3 s.
double CycleMsOnceSettled(double expectedMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    double ms = 0;
    int steady = 0;
    while (std::chrono::steady_clock::now() < deadline && steady < 20) {
        ms = BassDevicePeriodFramesForTesting() * 1000.0 / 44100;
        steady = std::abs(ms - expectedMs) < expectedMs * 0.1 ? steady + 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ms;
}

TEST(GraphQuantum, FollowsTheBufferLength) {
    std::string why;
    auto server = SoundServer::Start(ServerKind::PipeWire, 1, &why);
    if (!server) GTEST_SKIP() << why;
    for (const auto& [name, value] : server->clientEnv()) setenv(name.c_str(), value.c_str(), 1);
    setenv("SDL_AUDIODRIVER", "pipewire", 1);

    BASS_SetConfig(BASS_CONFIG_UPDATEPERIOD, 10); // as the program runs
    ASSERT_TRUE(BASS_Init(-1, 44100, 0, nullptr, nullptr))
        << BASS_ErrorGetCode() << " " << BASS_ErrorGetReason();
    // The graph's clock is 48 kHz: a power of two of frames there, as our rate counts it.
    const double graphCycleMs = 256 * 1000.0 / 48000;
    struct Case {
        DWORD bufferMs;
        int cycles; // of 256 frames at the graph's rate
    };
    // Back down at the end: a short buffer gets its short cycle again.
    for (const Case c : {Case{27, 1}, Case{40, 2}, Case{60, 4}, Case{27, 1}}) {
        SCOPED_TRACE(std::to_string(c.bufferMs) + " ms buffer");
        ASSERT_TRUE(BASS_SetConfig(BASS_CONFIG_BUFFER, c.bufferMs));
        const HSTREAM stream = BASS_StreamCreate(44100, 2, 0, &Silence, nullptr);
        ASSERT_NE(stream, 0u) << BASS_ErrorGetCode();
        ASSERT_TRUE(BASS_ChannelPlay(stream, BASS_FALSE));
        const double expectedMs = graphCycleMs * c.cycles;
        EXPECT_NEAR(CycleMsOnceSettled(expectedMs), expectedMs, expectedMs * 0.1);
        ASSERT_TRUE(BASS_StreamFree(stream));
    }
    BASS_Free();
}

} // namespace
} // namespace server
