// The output the user chose by its number in the list is the one that opens, even when the
// server's list changed in between (an output unplugged, another one plugged in); and a
// sound server's route plays, lists and records without loading SDL.
#include "sound_server.h"

#include "bass.h"
#include "listing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace server {
namespace {

// The number the library lists an output under, 0 when it lists none of that name.
DWORD NumberOf(const std::string& name) {
    BASS_DEVICEINFO info{};
    for (DWORD k = 1; BASS_GetDeviceInfo(k, &info); ++k)
        if (name == info.name) return k;
    return 0;
}

class DeviceChoice : public ::testing::TestWithParam<Route> {};

TEST_P(DeviceChoice, AnOutputOpensByTheNameItWasListedUnder) {
    std::string why;
    auto server = SoundServer::Start(GetParam().kind, 2, &why);
    if (!server) GTEST_SKIP() << why;
    for (const auto& [name, value] : server->clientEnv()) setenv(name.c_str(), value.c_str(), 1);
    setenv("SDL_AUDIODRIVER", GetParam().driver, 1);

    const DWORD first = NumberOf("Null-Output-1"), second = NumberOf("Null-Output-2");
    ASSERT_GT(first, 0u);
    ASSERT_GT(second, first) << "the server lists its sinks in the order they came";
    // Unplugged after the listing: every output after it moves up one place.
    ASSERT_TRUE(server->RemoveSink(server->sinks()[0]));

    ASSERT_TRUE(BASS_Init(static_cast<int>(second), 44100, 0, nullptr, nullptr))
        << BASS_ErrorGetCode() << " " << BASS_ErrorGetReason();
    BASS_DEVICEINFO current{};
    ASSERT_TRUE(BASS_GetDeviceInfo(BASS_DEVICE_CURRENT, &current));
    EXPECT_STREQ(current.name, "Null-Output-2");
    ASSERT_TRUE(BASS_Free());

    // The one that went is said to be gone, not swapped for what stands at its number now.
    EXPECT_FALSE(BASS_Init(static_cast<int>(first), 44100, 0, nullptr, nullptr));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_DEVICE);
    EXPECT_NE(std::string(BASS_ErrorGetReason()).find("gone"), std::string::npos)
        << BASS_ErrorGetReason();
    BASS_Free();
}

// The two clients of ours (PipeWire's PulseAudio service lists as PulseAudio does).
const Route kChoiceRoutes[] = {kRoutes[0], kRoutes[2]};

INSTANTIATE_TEST_SUITE_P(Servers, DeviceChoice, ::testing::ValuesIn(kChoiceRoutes),
                         [](const auto& info) { return std::string(info.param.name); });

bool SdlIsLoaded() {
    std::ifstream maps("/proc/self/maps");
    std::stringstream text;
    text << maps.rdbuf();
    return text.str().find("libSDL2") != std::string::npos;
}

DWORD Silence(HSTREAM, void* buffer, DWORD length, void*) {
    std::fill_n(static_cast<char*>(buffer), length, 0);
    return length;
}

class ServerRoute : public ::testing::TestWithParam<Route> {};

// SDL is the backend for every other driver; on a server's route, named or found first, the
// output, its threads' real-time class, the listings and the recording need none of it.
TEST_P(ServerRoute, LoadsNoSdl) {
    ASSERT_FALSE(SdlIsLoaded()) << "loaded before the library ran";
    std::string why;
    auto server = SoundServer::Start(GetParam().kind, 1, &why);
    if (!server) GTEST_SKIP() << why;
    for (const auto& [name, value] : server->clientEnv()) setenv(name.c_str(), value.c_str(), 1);
    for (const char* driver : {GetParam().driver, static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(driver ? driver : "SDL_AUDIODRIVER unset");
        if (driver)
            setenv("SDL_AUDIODRIVER", driver, 1);
        else
            unsetenv("SDL_AUDIODRIVER");
        BASS_DEVICEINFO info{};
        ASSERT_TRUE(BASS_GetDeviceInfo(1, &info)) << BASS_ErrorGetReason();
        ASSERT_TRUE(BASS_Init(-1, 44100, 0, nullptr, nullptr)) << BASS_ErrorGetReason();
        const HSTREAM stream = BASS_StreamCreate(44100, 2, 0, &Silence, nullptr);
        EXPECT_NE(stream, 0u);
        EXPECT_TRUE(BASS_ChannelPlay(stream, BASS_FALSE));
        std::vector<bass::InputListing> inputs;
        EXPECT_TRUE(bass::ListInputs(&inputs, &why)) << why;
        EXPECT_NE(bass::OpenCapture(bass::CaptureRequest{}, &why), nullptr) << why;
        ASSERT_TRUE(BASS_Free());
        EXPECT_FALSE(SdlIsLoaded()) << "on " << info.driver;
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerRoute, ::testing::ValuesIn(kRoutes),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace server
