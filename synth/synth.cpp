#include "synth.h"

#include "output_rate.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

static_assert(std::endian::native == std::endian::little, "frames are written little-endian");

std::int32_t SineTable[kSineTableSize];
std::atomic<std::int32_t> VoiceLevel[kVoiceCount];
std::atomic<std::int32_t> VoiceFrame[kVoiceCount];

namespace {

// Bumped twice by every (re)start: odd while StartVoice is between its counter and level
// writes, so the renderer can tell that a start overlapped its work on a voice.
std::atomic<std::uint32_t> VoiceStarts[kVoiceCount];

// 1.5 * 2^52: adding it to |x| < 2^51 leaves round-half-even(x) in the low mantissa bits.
constexpr double kRoundMagic = 6755399441055744.0;

// round-half-even(x) modulo 2^32, for |x| < 2^51 (exact under the default rounding mode).
inline std::int32_t RoundLow32(double x) {
    return static_cast<std::int32_t>(
        static_cast<std::uint32_t>(std::bit_cast<std::uint64_t>(x + kRoundMagic)));
}

// Steps this large (output rates of a few Hz) push frame x step past 2^51.
constexpr float kFastIndexStepLimit = 1048576.0f; // 2^20

constexpr int kChunkFrames = 256;

double StepFor(int voice, std::uint32_t rateHz) {
    const double exponent = (voice + 3) / 12.0;
    // A whole exponent gives the exact power of two.
    const double power = exponent == std::floor(exponent)
                             ? std::ldexp(1.0, static_cast<int>(exponent))
                             : std::exp(exponent * std::numbers::ln2);
    return power * 2048.0 * kReferencePitchHz / static_cast<double>(rateHz);
}

struct VoiceWork {
    int voice;
    float step;
    bool fastIndex;
    bool fading;
    std::uint32_t startsSeen;
    std::int32_t level;  // running, local
    std::uint32_t frame; // running, local
    std::int32_t levelAtStart;
    std::uint32_t frameAtStart;
};

inline int TableIndex(const VoiceWork& w, std::uint32_t frame) {
    const double x = static_cast<double>(static_cast<std::int32_t>(frame)) * w.step;
    if (w.fastIndex) return RoundLow32(x) & (kSineTableSize - 1);
    return static_cast<int>(static_cast<std::int64_t>(std::nearbyint(x)) & (kSineTableSize - 1));
}

// One voice's contribution to count frames, into out; advances w.frame and w.level.
void RenderVoice(VoiceWork& w, std::int16_t* out, int count) {
    if (!w.fading) {
        // Held: level / 4000 is exactly 1, so the table value is the sample.
        const std::uint32_t base = w.frame + 1;
        if (w.fastIndex) {
            for (int j = 0; j < count; ++j) {
                const double x =
                    static_cast<double>(static_cast<std::int32_t>(base + std::uint32_t(j))) *
                    w.step;
                out[j] = static_cast<std::int16_t>(SineTable[RoundLow32(x) & (kSineTableSize - 1)]);
            }
        } else {
            for (int j = 0; j < count; ++j)
                out[j] =
                    static_cast<std::int16_t>(SineTable[TableIndex(w, base + std::uint32_t(j))]);
        }
        w.frame += static_cast<std::uint32_t>(count);
        return;
    }
    const int sounding = std::min(count, w.level);
    for (int j = 0; j < sounding; ++j) {
        const std::int32_t s =
            SineTable[TableIndex(w, w.frame + 1 + std::uint32_t(j))] * (w.level - j);
        out[j] = static_cast<std::int16_t>(RoundLow32(s / 4000.0));
    }
    std::fill(out + sounding, out + count, std::int16_t{0});
    w.frame += static_cast<std::uint32_t>(sounding);
    w.level -= sounding;
}

// mix += add, saturating to 16 bits: the same as clamping the sum of two 16-bit values.
void SaturatingAdd(std::int16_t* mix, const std::int16_t* add, int count) {
    int j = 0;
#if defined(__SSE2__)
    for (; j + 8 <= count; j += 8) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mix + j));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(add + j));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(mix + j), _mm_adds_epi16(a, b));
    }
#endif
    for (; j < count; ++j)
        mix[j] = static_cast<std::int16_t>(std::clamp(mix[j] + add[j], -32768, 32767));
}

// Takes a consistent view of a sounding voice; false when it is silent or a start is
// under way (that start then takes effect from the next call).
bool BeginVoice(int n, VoiceWork& w) {
    const std::uint32_t starts = VoiceStarts[n].load();
    if (starts & 1u) return false;
    const std::int32_t level = VoiceLevel[n].load();
    if (level <= 0) return false;
    const std::uint32_t frame = static_cast<std::uint32_t>(VoiceFrame[n].load());
    if (VoiceStarts[n].load() != starts) return false;

    std::uint32_t rateHz = OutputRate();
    if (rateHz == 0) rateHz = 44100; // never expected; keeps the step finite
    w.voice = n;
    w.step = static_cast<float>(StepFor(n, rateHz));
    w.fastIndex = std::fabs(w.step) < kFastIndexStepLimit;
    w.fading = level < kFullLevel;
    w.startsSeen = starts;
    w.level = std::min(level, kFullLevel);
    w.frame = frame;
    w.levelAtStart = w.level;
    w.frameAtStart = frame;
    return true;
}

// Publishes what the renderer did to a voice without overwriting what the control thread
// did meanwhile: a start wins over everything the renderer did; releases made during the
// call are subtracted from the faded level.
void CommitVoice(const VoiceWork& w) {
    const int n = w.voice;
    const std::int32_t advanced = static_cast<std::int32_t>(w.frame - w.frameAtStart);
    std::int32_t expectedFrame = static_cast<std::int32_t>(w.frameAtStart);
    const bool frameStored =
        advanced == 0 ||
        VoiceFrame[n].compare_exchange_strong(expectedFrame, static_cast<std::int32_t>(w.frame));
    if (!frameStored) return; // a start reset the counter: it wins
    if (VoiceStarts[n].load() != w.startsSeen) {
        // A start began; if its reset landed before our store, put it back.
        std::int32_t ours = static_cast<std::int32_t>(w.frame);
        if (advanced != 0) VoiceFrame[n].compare_exchange_strong(ours, 0);
        return;
    }
    const std::int32_t faded = w.levelAtStart - w.level;
    if (faded == 0) return;
    std::int32_t current = VoiceLevel[n].load();
    while (current != kFullLevel) { // 4000 again means a start is landing: it wins
        const std::int32_t next = std::max(0, current - faded);
        if (VoiceLevel[n].compare_exchange_weak(current, next)) return;
    }
    std::int32_t ours = static_cast<std::int32_t>(w.frame);
    VoiceFrame[n].compare_exchange_strong(ours, 0);
}

} // namespace

void BuildSineTable() {
    for (int i = 0; i < kSineTableSize; ++i) {
        const double angle = i * (2.0 * std::numbers::pi) / kSineTableSize;
        SineTable[i] = static_cast<std::int32_t>(std::lround(kSineAmplitude * std::sin(angle)));
    }
}

void StartVoice(std::uint8_t index) {
    if (index >= kVoiceCount) return;
    if (VoiceLevel[index].load() == kFullLevel) return;
    VoiceStarts[index].fetch_add(1);
    VoiceFrame[index].store(0);
    VoiceLevel[index].store(kFullLevel);
    VoiceStarts[index].fetch_add(1);
}

void ReleaseVoice(std::uint8_t index) {
    if (index >= kVoiceCount) return;
    std::int32_t level = VoiceLevel[index].load();
    while (level > 0 && !VoiceLevel[index].compare_exchange_weak(level, level - 1)) {
    }
}

std::uint32_t RenderStream(std::uint32_t /*handle*/, void* buffer, std::uint32_t length,
                           void* /*user*/) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    const std::uint32_t frames = length / 4;
    std::memset(bytes + frames * 4, 0, length - frames * 4);

    VoiceWork work[kVoiceCount];
    int active = 0;
    for (int n = 0; n < kVoiceCount; ++n)
        if (BeginVoice(n, work[active])) ++active;

    alignas(16) std::int16_t mix[kChunkFrames];
    alignas(16) std::int16_t voice[kChunkFrames];
    for (std::uint32_t done = 0; done < frames;) {
        const int count = static_cast<int>(std::min<std::uint32_t>(kChunkFrames, frames - done));
        std::fill(mix, mix + count, std::int16_t{0});
        for (int a = 0; a < active; ++a) {
            if (work[a].fading && work[a].level == 0) continue;
            RenderVoice(work[a], voice, count);
            SaturatingAdd(mix, voice, count);
        }
        unsigned char* out = bytes + done * 4;
        for (int j = 0; j < count; ++j) {
            const std::int16_t pair[2] = {mix[j], mix[j]};
            std::memcpy(out + j * 4, pair, 4);
        }
        done += static_cast<std::uint32_t>(count);
    }

    for (int a = 0; a < active; ++a) CommitVoice(work[a]);
    return length;
}

double VoicePitchHz(int voice) {
    return kReferencePitchHz * std::pow(2.0, (voice + 3) / 12.0);
}
