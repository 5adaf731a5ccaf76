// Helpers for the library's tests: choosing SDL's driver, reading what the disk driver
// captured, and stream sources whose output a test can predict.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "bass.h"
#include "effect.h"
#include "listen.h"

namespace basstest {

inline void UseDummyDriver() {
    setenv("SDL_AUDIODRIVER", "dummy", 1);
}

// A capture file of the disk driver, unique to this process and test, removed at the end.
class DiskCapture {
public:
    DiskCapture() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "_" + info->name();
        for (char& c : name) {
            if (c == '/') c = '_';
        }
        path_ = std::filesystem::temp_directory_path() /
                ("klavetta_bass_" + std::to_string(getpid()) + "_" + name + ".raw");
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", path_.c_str(), 1);
    }
    ~DiskCapture() { std::filesystem::remove(path_); }

    // What the device played; complete once BASS_Free has closed the device.
    listening::Capture load() const {
        auto capture = listening::LoadCapture(path_.string());
        if (!capture) ADD_FAILURE() << "cannot read the capture " << path_;
        return capture ? std::move(*capture) : listening::Capture{};
    }

private:
    std::filesystem::path path_;
};

// The first frame that is not silent, or frames() when all are.
inline std::size_t FirstSoundFrame(const listening::Capture& capture) {
    const auto left = listening::FirstNonZero(capture.left, 0, capture.frames());
    const auto right = listening::FirstNonZero(capture.right, 0, capture.frames());
    return std::min(left.value_or(capture.frames()), right.value_or(capture.frames()));
}

// A stream source: sample(frame, channel) gives each sample. Counts the frames and calls it
// has served and lets a test wait for them.
struct Source {
    using SampleFn = std::function<std::int16_t(std::uint64_t frame, int channel)>;

    explicit Source(SampleFn fn, int channelCount = 2)
        : sample(std::move(fn)), channels(channelCount) {}

    static DWORD Proc(HSTREAM, void* buffer, DWORD length, void* user) {
        auto& self = *static_cast<Source*>(user);
        auto* out = static_cast<std::int16_t*>(buffer);
        const std::size_t frames = length / (2 * self.channels);
        std::lock_guard lock(self.mutex);
        for (std::size_t i = 0; i < frames; ++i) {
            for (int c = 0; c < self.channels; ++c) {
                out[i * self.channels + c] = self.sample(self.frames + i, c);
            }
        }
        self.frames += frames;
        self.lengths.push_back(length);
        self.changed.notify_all();
        return static_cast<DWORD>(frames * 2 * self.channels);
    }

    // Waits (at most timeout) until at least `frames` frames have been served.
    bool waitForFrames(std::uint64_t count,
                       std::chrono::seconds timeout = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return frames >= count; });
    }
    // Waits until at least `count` more calls than now have been served.
    bool waitForMoreCalls(std::size_t count,
                          std::chrono::seconds timeout = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex);
        const std::size_t target = lengths.size() + count;
        return changed.wait_for(lock, timeout, [&] { return lengths.size() >= target; });
    }
    std::vector<DWORD> callLengths() {
        std::lock_guard lock(mutex);
        return lengths;
    }

    SampleFn sample;
    int channels;
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t frames = 0;
    std::vector<DWORD> lengths;
};

// Test effects whose order shows in the output: out = in * gain, and out = in + offset.
class GainEffect : public fx::Effect {
public:
    explicit GainEffect(float gain) : gain_(gain) {}
    void reset() noexcept override {}

private:
    void prepareFor(double) override {}
    void render(float* interleaved, int frames) noexcept override {
        for (int i = 0; i < frames * channels(); ++i) interleaved[i] *= gain_;
    }

    float gain_;
};

class OffsetEffect : public fx::Effect {
public:
    explicit OffsetEffect(float offset) : offset_(offset) {}
    void reset() noexcept override {}

private:
    void prepareFor(double) override {}
    void render(float* interleaved, int frames) noexcept override {
        for (int i = 0; i < frames * channels(); ++i) interleaved[i] += offset_;
    }

    float offset_;
};

// Type 0: gain 0.5; type 1: offset 0.25; any other type: no effect.
inline std::unique_ptr<fx::Effect> MakeTestEffect(unsigned type) {
    if (type == 0) return std::make_unique<GainEffect>(0.5f);
    if (type == 1) return std::make_unique<OffsetEffect>(0.25f);
    return nullptr;
}

// Declared after the sources a test's streams read, it frees the library (and so stops every
// callback) before they go, even when an assertion ends the test early.
struct FreeLibraryAtScopeEnd {
    FreeLibraryAtScopeEnd() = default;
    FreeLibraryAtScopeEnd(const FreeLibraryAtScopeEnd&) = delete;
    FreeLibraryAtScopeEnd& operator=(const FreeLibraryAtScopeEnd&) = delete;
    ~FreeLibraryAtScopeEnd() { BASS_Free(); }
};

// A source that plays one frame over and over.
inline Source::SampleFn Constant(std::int16_t left, std::int16_t right) {
    return [left, right](std::uint64_t, int channel) { return channel == 0 ? left : right; };
}

} // namespace basstest
