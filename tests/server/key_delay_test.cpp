// From a key press to its sound through a real server: the library's part (the press until
// the device hands the first sounding frame to the server), what the server holds of the
// stream in front of it, and the sink's latency: the first two together are the buffer
// length, give or take an update period.
#include "sound_server.h"

#include "bass.h"
#include "bass_testing.h"
#include "output_rate.h"
#include "synth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

namespace server {
namespace {

// A sanitizer's build renders more slowly: under AddressSanitizer the
// library's share of a press came to 12 ms against 10 in a plain build, and what the stream
// held ahead of the sink to 37.2 to 37.5 ms at 27 ms (37 allowed) in 4 of 12 runs.
#ifdef KLAVETTA_SANITIZED
constexpr double kSanitizerRenderMs = 2.0;
#else
constexpr double kSanitizerRenderMs = 0.0;
#endif
// The update pass and the server's request wake when the scheduler lets them: on a busy
// host a median press met 37.1 ms ahead of the sink at 27 ms in a plain build, 0.1 ms past
// the buffer and an update period.
constexpr double kWakeUpMs = 1.0;

using Clock = std::chrono::steady_clock;

// Frames the stream has rendered before its first sounding one, and when the device took
// that frame: written by the update thread and the device thread, read by the test.
std::atomic<std::uint64_t> gRendered{0};
std::atomic<std::uint64_t> gSoundFrame{~0ull};
std::atomic<std::int64_t> gHandedOverNs{0};
std::atomic<std::uint32_t> gShortAtHandOver{0}; // what the server lacked behind that frame

std::int64_t NowNs() {
    return Clock::now().time_since_epoch().count();
}

DWORD Render(HSTREAM handle, void* buffer, DWORD length, void* user) {
    const DWORD written = RenderStream(handle, buffer, length, user);
    const auto* samples = static_cast<const std::int16_t*>(buffer);
    const std::uint64_t frames = length / 4;
    if (gSoundFrame.load() == ~0ull) {
        for (std::uint64_t i = 0; i < frames; ++i) {
            if (samples[2 * i] != 0) {
                gSoundFrame.store(gRendered.load() + i);
                break;
            }
        }
    }
    gRendered.fetch_add(frames);
    return written;
}

void OnConsumed(HSTREAM, std::uint64_t frames) {
    if (gHandedOverNs.load(std::memory_order_relaxed) == 0 && frames > gSoundFrame.load()) {
        gShortAtHandOver.store(BassServerShortFramesForTesting());
        gHandedOverNs.store(NowNs());
    }
}

class KeyDelay : public ::testing::TestWithParam<Route> {};

TEST_P(KeyDelay, APressIsHeardWithinBufferUpdateAndLatency) {
    std::string why;
    auto server = SoundServer::Start(GetParam().kind, 1, &why);
    if (!server) GTEST_SKIP() << why;
    for (const auto& [name, value] : server->clientEnv()) setenv(name.c_str(), value.c_str(), 1);
    setenv("SDL_AUDIODRIVER", GetParam().driver, 1);

    constexpr DWORD kUpdateMs = 10;
    BASS_SetConfig(BASS_CONFIG_UPDATEPERIOD, kUpdateMs);
    ASSERT_TRUE(BASS_Init(-1, 44100, BASS_DEVICE_LATENCY, nullptr, nullptr))
        << BASS_ErrorGetCode() << " " << BASS_ErrorGetReason();
    BASS_INFO info{};
    // The latency is measured while the device plays; on a sink that was idle that waits
    // for the sink to come down to the stream's latency, and so do the presses.
    const auto measured = Clock::now() + std::chrono::seconds(5);
    do {
        ASSERT_TRUE(BASS_GetInfo(&info));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while ((info.flags & BASS_INFO_LATENCY_PENDING) && Clock::now() < measured);
    ASSERT_FALSE(info.flags & BASS_INFO_LATENCY_PENDING) << "the latency was never measured";
    BASS_SetConfig(BASS_CONFIG_BUFFER, info.minbuf + 10);
    const DWORD bufferMs = BASS_GetConfig(BASS_CONFIG_BUFFER);
    BuildSineTable();
    SetOutputRate(info.freq);
    struct FreeAtEnd {
        ~FreeAtEnd() {
            BassSetConsumeObserverForTesting(nullptr);
            BASS_Free();
        }
    } freeAtEnd;
    gRendered.store(0);
    gSoundFrame.store(~0ull);
    const HSTREAM stream = BASS_StreamCreate(info.freq, 2, 0, &Render, nullptr);
    ASSERT_TRUE(BASS_ChannelPlay(stream, BASS_FALSE));
    BassSetConsumeObserverForTesting(&OnConsumed);

    const double serverMs = BassStatsForTesting().serverFrames * 1000.0 / info.freq;
    // Per press: the library's part, and what the server held in front of the sound.
    std::vector<double> libraryMs, aheadOfSinkMs;
    for (int press = 0; press < 12; ++press) {
        // Let the previous note fade and the ring fill with silence again.
        std::this_thread::sleep_for(std::chrono::milliseconds(200 + 7 * press));
        gHandedOverNs.store(0);
        gSoundFrame.store(~0ull);
        const std::int64_t pressedNs = NowNs();
        StartVoice(9);
        const auto deadline = Clock::now() + std::chrono::seconds(2);
        while (gHandedOverNs.load() == 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        ReleaseVoice(9);
        ASSERT_NE(gHandedOverNs.load(), 0) << "press " << press << " was never heard";
        libraryMs.push_back((gHandedOverNs.load() - pressedNs) / 1e6);
        // A server that was answered in part holds that much less in front of the sound.
        const double heldMs = serverMs - gShortAtHandOver.load() * 1000.0 / info.freq;
        aheadOfSinkMs.push_back(libraryMs.back() + std::max(0.0, heldMs - info.latency));
    }
    std::sort(libraryMs.begin(), libraryMs.end());
    std::sort(aheadOfSinkMs.begin(), aheadOfSinkMs.end());
    const double medianMs = libraryMs[libraryMs.size() / 2];
    // The median press (a single one may meet a stall of the machine) waits for the next
    // pass, half an update period on average, then behind what the stream holds ahead of the
    // sink (of what the server holds, the sink's latency is not ahead of it): the buffer
    // length and at most an update period of rendering, and no less than an update period
    // under the buffer.
    const double aheadMs = aheadOfSinkMs[aheadOfSinkMs.size() / 2];
    std::printf("[ measured ] %s: buffer %u ms, sink latency %u ms: press to sound %.1f..%.1f "
                "ms (median %.1f: library %.1f + server's share %.1f + sink %u; the server "
                "held at most %.1f)\n",
                GetParam().name, bufferMs, info.latency, aheadOfSinkMs.front() + info.latency,
                aheadOfSinkMs.back() + info.latency, aheadMs + info.latency, medianMs,
                aheadMs - medianMs, info.latency, serverMs);
    EXPECT_LE(aheadMs, bufferMs + kUpdateMs + kWakeUpMs + kSanitizerRenderMs);
    EXPECT_GE(aheadMs, bufferMs - 2.0 * kUpdateMs);
    EXPECT_LE(serverMs, bufferMs + 0.5);
}

INSTANTIATE_TEST_SUITE_P(Servers, KeyDelay, ::testing::ValuesIn(kRoutes),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace server
