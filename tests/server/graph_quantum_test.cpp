// A PipeWire graph runs every client at the shortest cycle any of them asks for: a stream of
// ours asks for no shorter a cycle than its buffer needs, a longer one as the buffer grows,
// and below a device period one short enough for the ring to hold.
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
    struct Case {
        DWORD bufferMs;
        int graphFrames; // the cycle, in frames at the graph's rate
    };
    // Down to the shortest buffer, whose cycle leaves the ring one pull and 1.5 ms; back up
    // at the end: a longer buffer lets the graph run a longer cycle again.
    for (const Case c : {Case{27, 256}, Case{40, 512}, Case{60, 1024}, Case{8, 256}, Case{5, 128},
                         Case{3, 64}, Case{27, 256}}) {
        SCOPED_TRACE(std::to_string(c.bufferMs) + " ms buffer");
        ASSERT_TRUE(BASS_SetConfig(BASS_CONFIG_BUFFER, c.bufferMs));
        ASSERT_EQ(BASS_GetConfig(BASS_CONFIG_BUFFER), c.bufferMs);
        const HSTREAM stream = BASS_StreamCreate(44100, 2, 0, &Silence, nullptr);
        ASSERT_NE(stream, 0u) << BASS_ErrorGetCode();
        ASSERT_TRUE(BASS_ChannelPlay(stream, BASS_FALSE));
        const double expectedMs = c.graphFrames * 1000.0 / 48000;
        EXPECT_NEAR(CycleMsOnceSettled(expectedMs), expectedMs, expectedMs * 0.1);
        ASSERT_TRUE(BASS_StreamFree(stream));
    }
    BASS_Free();
    // Closed, the shortest is the library's own again: an update period and a millisecond.
    ASSERT_TRUE(BASS_SetConfig(BASS_CONFIG_BUFFER, 3));
    EXPECT_EQ(BASS_GetConfig(BASS_CONFIG_BUFFER), 11u);
}

} // namespace
} // namespace server
