// The tone generator: a 2048-entry sine table, 20 voices at fixed pitches and the stream
// callback that mixes the sounding voices into 16-bit stereo frames.
#pragma once

#include <atomic>
#include <cstdint>

constexpr int kSineTableSize = 2048;
constexpr std::int32_t kSineAmplitude = 7000;
constexpr int kVoiceCount = 20;
constexpr std::int32_t kFullLevel = 4000; // a held voice; 1..3999 fade, 0 silent
constexpr double kReferencePitchHz = 440.0;

static_assert(std::atomic<std::int32_t>::is_always_lock_free);
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

// 7000 * sin(2 pi i / 2048), rounded. Written by BuildSineTable before any stream exists,
// read-only afterwards.
extern std::int32_t SineTable[kSineTableSize];

// The voice table, shared without locks between the user-interface thread (start,
// release) and the renderer (counter advance, fade). Both all zero at program start.
extern std::atomic<std::int32_t> VoiceLevel[kVoiceCount]; // 0..4000
extern std::atomic<std::int32_t> VoiceFrame[kVoiceCount]; // frames since (re)start, wraps at 2^31

// Fills SineTable. Threads: the user-interface thread, before the stream is created.
void BuildSineTable();

// Voice index 0..19. A voice that is not held restarts: counter 0, then level 4000.
// Threads: one control thread (the user-interface thread), concurrently with the renderer.
void StartVoice(std::uint8_t index);

// Voice index 0..19. Lowers a level above 0 by exactly 1 (from 4000 this starts the fade).
// Threads: as StartVoice.
void ReleaseVoice(std::uint8_t index);

// The stream callback: fills length bytes of buffer with floor(length / 4) frames of the
// mixed voices (left then right, little-endian signed 16-bit, both alike), leaves any
// last 1 to 3 bytes zero, and returns length. handle and user are ignored.
// Threads: one rendering thread at a time. Never allocates, locks or blocks.
std::uint32_t RenderStream(std::uint32_t handle, void* buffer, std::uint32_t length, void* user);

// Pitch of voice n in Hz: 440 * 2^((n + 3) / 12).
double VoicePitchHz(int voice);
