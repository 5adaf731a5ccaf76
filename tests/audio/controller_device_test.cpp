// The controller on the real audio library, with SDL's disk driver standing in for the
// sound card: what the device would have played lands in a file.
#include "recording.h"

#include "listen.h"

#include "output.h"
#include "synth.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Frames the device has written so far.
std::uintmax_t CapturedFrames(const fs::path& file) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    return ec ? 0 : size / 4;
}

// Waits until the capture holds at least frames frames; false after 20 s without.
bool WaitForFrames(const fs::path& file, std::uintmax_t frames) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (CapturedFrames(file) < frames) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class ControllerOnDevice : public ::testing::Test {
protected:
    void SetUp() override {
        capture_ = fs::temp_directory_path() /
                   ("klavetta-controller-" + std::to_string(::getpid()) + ".raw");
        fs::remove(capture_);
        ::setenv("SDL_AUDIODRIVER", "disk", 1);
        ::setenv("SDL_DISKAUDIOFILE", capture_.c_str(), 1);
        ResetController();
    }
    void TearDown() override { fs::remove(capture_); }
    fs::path capture_;
};

TEST_F(ControllerOnDevice, LogsTheRealDeviceAndKeepsANoteThroughARebuild) {
    StartOutput();
    // The window polls until the lines that wait for the latency are written.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!FinishStartUp() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(FinishStartUp());
    BASS_INFO info{};
    ASSERT_TRUE(BASS_GetInfo(&info));
    const std::vector<std::string> expectedHead = {
        "log:BASS_GetInfo...",
        "log:BASS_SetConfig...",
        "log:BASS_StreamCreate...",
        "log:device minbuf: " + std::to_string(info.minbuf) + " ms",
        "log:device latency: " + std::to_string(info.latency) + " ms",
        "log:ds version: 9 (effects enabled)",
        "log:" + std::to_string(info.minbuf + 10) + " ms buffer\\r",
    };
    std::vector<std::string> logs;
    for (const auto& e : events)
        if (e.rfind("log:", 0) == 0) logs.push_back(e);
    ASSERT_GE(logs.size(), expectedHead.size());
    EXPECT_EQ(std::vector<std::string>(logs.begin(), logs.begin() + expectedHead.size()),
              expectedHead);
    EXPECT_GT(info.minbuf, 0u);
    EXPECT_EQ(info.freq, 44100u);
    const std::int32_t before = BufferLength;

    StartVoice(9);
    const auto pressed = CapturedFrames(capture_);
    ASSERT_TRUE(WaitForFrames(capture_, pressed + 22050));
    RebuildStream(1);
    EXPECT_EQ(BufferLength, before + 1);
    const auto rebuilt = CapturedFrames(capture_);
    ASSERT_TRUE(WaitForFrames(capture_, rebuilt + 22050));
    ReleaseVoice(9);
    const auto released = CapturedFrames(capture_);
    ASSERT_TRUE(WaitForFrames(capture_, released + 22050));
    StopOutput();

    const auto capture = listening::LoadCapture(capture_.string());
    ASSERT_TRUE(capture) << "cannot read " << capture_;
    const std::vector<std::int16_t>& left = capture->left;
    // The note: from its first sample to the start of the fade, never silent for longer
    // than the new buffer length.
    const auto first = listening::FirstNonZero(left, 0, left.size());
    ASSERT_TRUE(first) << "no sound";
    const std::size_t end = std::min<std::size_t>(released, left.size());
    ASSERT_GT(end, *first + 44100 / 2);
    const std::size_t longestGap = listening::LongestZeroRun(left, *first, end);
    const double peak = listening::Peak(left, *first, end);
    std::printf("device: minbuf %u ms, latency %u ms, rate %u Hz; buffer %d ms; longest "
                "silence in the note %zu frames\n",
                info.minbuf, info.latency, info.freq, BufferLength, longestGap);
    EXPECT_EQ(peak, 7000);
    EXPECT_LE(longestGap, std::size_t(BufferLength) * 44100 / 1000)
        << "longest silence " << longestGap << " frames";
}

} // namespace
