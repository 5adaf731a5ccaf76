#include "synth_fixture.h"

#include "listen.h"

#include <climits>
#include <cmath>

namespace {

TEST_F(SynthTest, SineTableMatchesItsFormula) {
    EXPECT_EQ(SineTable[0], 0);
    EXPECT_EQ(SineTable[1], 21);
    EXPECT_EQ(SineTable[512], 7000);
    EXPECT_EQ(SineTable[1024], 0);
    EXPECT_EQ(SineTable[1536], -7000);
    for (int i = 0; i < kSineTableSize; ++i)
        ASSERT_NEAR(SineTable[i], 7000.0 * std::sin(i * 2.0 * M_PI / 2048), 0.5) << i;
}

// With no voice sounding every byte is zero, including the one to three bytes past the
// last whole frame, and the whole length is reported written.
TEST_F(SynthTest, SilenceFillsEveryByteAndReturnsLength) {
    for (std::uint32_t length : {0u, 1u, 3u, 4u, 7u, 1026u, 4099u, 70001u}) {
        std::vector<unsigned char> buffer(length + 8, 0xAB);
        EXPECT_EQ(RenderStream(7, buffer.data(), length, &buffer), length);
        for (std::uint32_t i = 0; i < length; ++i) ASSERT_EQ(buffer[i], 0) << length << ":" << i;
        for (std::uint32_t i = length; i < length + 8; ++i) ASSERT_EQ(buffer[i], 0xAB) << "overrun";
    }
}

TEST_F(SynthTest, PartialFrameStaysZeroWhileVoicesSound) {
    StartVoice(9);
    std::vector<unsigned char> buffer(11, 0xAB);
    EXPECT_EQ(RenderStream(0, buffer.data(), 11, nullptr), 11u);
    for (int i = 8; i < 11; ++i) EXPECT_EQ(buffer[i], 0);
    EXPECT_EQ(VoiceFrame[9].load(), 2); // two whole frames rendered
}

TEST_F(SynthTest, Voice9FromAFreshStartAt44100) {
    StartVoice(9);
    const auto out = Render(2);
    EXPECT_EQ(out[0], 878); // table index 41
    EXPECT_EQ(out[0], SineTable[41]);
    EXPECT_EQ(out[1], SineTable[82]);
}

// What a listener hears from a held key: its pitch and a peak of 7000.
TEST_F(SynthTest, HeldVoicesSoundAtTheirPitch) {
    for (int voice : {0, 9, 12, 19}) {
        SetUp();
        StartVoice(static_cast<std::uint8_t>(voice));
        const int frames = 44100 * 2;
        const auto out = Render(frames);
        const listening::Channel left(out);
        const double hz = listening::FrequencyHz(left, 0, left.size());
        EXPECT_NEAR(hz, 440.0 * std::pow(2.0, (voice + 3) / 12.0), 0.5) << "voice " << voice;
        EXPECT_NEAR(VoicePitchHz(voice), 440.0 * std::pow(2.0, (voice + 3) / 12.0), 1e-9);
        EXPECT_EQ(listening::Peak(left, 0, left.size()), 7000) << "voice " << voice;
    }
}

// At an output rate of 1802240 Hz voice 9 steps exactly one table entry per frame, so the
// counter picks the table value directly.
struct TieCase {
    std::int32_t frame; // counter before the frame
    int tableValue;
    int expected;
};

TEST_F(SynthTest, LevelScalingRoundsTiesToEven) {
    SetOutputRate(1802240);
    const TieCase cases[] = {
        {0, 21, 10},     // 10.5
        {1, 43, 22},     // 21.5
        {2046, -21, -10} // -10.5
    };
    for (const auto& c : cases) {
        SetVoice(9, 2000, c.frame);
        ASSERT_EQ(SineTable[(c.frame + 1) & 2047], c.tableValue);
        EXPECT_EQ(Render(1)[0], c.expected) << "table value " << c.tableValue;
        EXPECT_EQ(VoiceLevel[9].load(), 1999);
        VoiceLevel[9].store(0);
    }
}

// Finds a counter value that makes a voice's next frame read the given table value.
std::int32_t CounterReading(int voice, int wanted) {
    const double step = static_cast<float>(std::pow(2.0, (voice + 3) / 12.0) * 2048 * 440 / 44100);
    for (std::int32_t c = 0; c < 1000000; ++c)
        if (SineTable[std::int64_t(std::nearbyint((c + 1.0) * step)) & 2047] == wanted) return c;
    ADD_FAILURE() << "no counter for voice " << voice;
    return 0;
}

TEST_F(SynthTest, MixClampsAfterEveryVoiceInVoiceOrder) {
    // Five voices at +7000 saturate at 32767; the sixth then lowers the clamped sum.
    for (int n = 0; n < 5; ++n) SetVoice(n, kFullLevel, CounterReading(n, 7000));
    SetVoice(5, kFullLevel, CounterReading(5, -7000));
    EXPECT_EQ(Render(1)[0], 32767 - 7000);
}

TEST_F(SynthTest, FiveVoicesInStepSaturateInsteadOfWrapping) {
    for (int wanted : {7000, -7000}) {
        for (int n = 0; n < 5; ++n) SetVoice(n, kFullLevel, CounterReading(n, wanted));
        EXPECT_EQ(Render(1)[0], wanted > 0 ? 32767 : -32768);
    }
}

TEST_F(SynthTest, StartAndReleaseStateMachine) {
    // Start on a held voice changes nothing.
    SetVoice(3, kFullLevel, 1234);
    StartVoice(3);
    EXPECT_EQ(VoiceLevel[3].load(), kFullLevel);
    EXPECT_EQ(VoiceFrame[3].load(), 1234);
    // Start on a fading voice restarts it.
    SetVoice(3, 2500, 1234);
    StartVoice(3);
    EXPECT_EQ(VoiceLevel[3].load(), kFullLevel);
    EXPECT_EQ(VoiceFrame[3].load(), 0);
    // Release on a silent voice leaves it silent.
    ReleaseVoice(4);
    EXPECT_EQ(VoiceLevel[4].load(), 0);
    // Two releases on a held voice: 3998, and the fade goes on from there, one per frame.
    ReleaseVoice(3);
    ReleaseVoice(3);
    EXPECT_EQ(VoiceLevel[3].load(), 3998);
    Render(10);
    EXPECT_EQ(VoiceLevel[3].load(), 3988);
    EXPECT_EQ(VoiceFrame[3].load(), 10);
    // Held: rendering never lowers the level.
    StartVoice(3);
    Render(1000);
    EXPECT_EQ(VoiceLevel[3].load(), kFullLevel);
}

TEST_F(SynthTest, FadeIsLinearAndEndsMidBuffer) {
    StartVoice(9);
    Render(100);
    ReleaseVoice(9);
    const auto out = Render(6000);
    // 3999 frames fade from level 3999 down to 1; then nothing at all.
    for (int j = 0; j < 3999; ++j) {
        const int k =
            int(std::nearbyint((101.0 + j) * static_cast<float>(2.0 * 2048 * 440 / 44100))) & 2047;
        ASSERT_EQ(out[j], int(std::nearbyint(SineTable[k] * (3999.0 - j) / 4000.0))) << j;
    }
    for (int j = 3999; j < 6000; ++j) ASSERT_EQ(out[j], 0) << j;
    EXPECT_EQ(VoiceLevel[9].load(), 0);
    EXPECT_EQ(VoiceFrame[9].load(), 100 + 3999);
    // The envelope heard: about 91 ms at 44100 Hz from release to silence.
    int lastLoud = 0;
    for (int j = 0; j < 6000; ++j)
        if (out[j] != 0) lastLoud = j;
    EXPECT_NEAR(lastLoud / 44.1, 90.7, 0.5);
}

TEST_F(SynthTest, FadeSpanningCallsMatchesOneCall) {
    StartVoice(12);
    ReleaseVoice(12);
    const auto whole = Render(5000);
    SetUp();
    StartVoice(12);
    ReleaseVoice(12);
    std::vector<std::int16_t> split;
    for (int part : {1, 255, 256, 257, 1000, 3231}) {
        auto p = Render(part);
        split.insert(split.end(), p.begin(), p.end());
    }
    EXPECT_EQ(split, whole);
}

// Each sounding voice reads the rate once, when its step is computed, in voice order.
std::uint32_t rateReads = 0;
std::uint32_t TwoRates() noexcept {
    return rateReads++ == 0 ? 44100 : 22050;
}

TEST_F(SynthTest, RateChangeAppliesFromTheNextVoice) {
    SetVoice(0, kFullLevel, 0);
    auto voice0At44100 = Render(64);
    SetUp();
    SetOutputRate(22050);
    SetVoice(12, kFullLevel, 0);
    auto voice12At22050 = Render(64);

    SetUp();
    SetVoice(0, kFullLevel, 0);
    SetVoice(12, kFullLevel, 0);
    rateReads = 0;
    SetOutputRateSource(&TwoRates);
    const auto both = Render(64);
    EXPECT_EQ(rateReads, 2u);
    for (int j = 0; j < 64; ++j) EXPECT_EQ(both[j], voice0At44100[j] + voice12At22050[j]) << j;
}

TEST_F(SynthTest, CounterWrapsAt2To31) {
    const float step = static_cast<float>(2.0 * 2048 * 440 / 44100);
    SetVoice(9, kFullLevel, INT32_MAX - 2);
    const auto out = Render(6);
    std::int32_t c = INT32_MAX - 2;
    for (int j = 0; j < 6; ++j) {
        c = static_cast<std::int32_t>(static_cast<std::uint32_t>(c) + 1);
        const auto k = static_cast<std::int64_t>(std::nearbyint(double(c) * step)) & 2047;
        EXPECT_EQ(out[j], SineTable[k]) << "counter " << c;
    }
    EXPECT_EQ(VoiceFrame[9].load(), INT32_MIN + 3);
}

TEST_F(SynthTest, TinyOutputRatesStayInTheTable) {
    // Steps in the millions: frame x step passes 2^51 near the wrap.
    SetOutputRate(1);
    SetVoice(19, kFullLevel, INT32_MAX - 3);
    const auto out = Render(8);
    for (auto v : out) EXPECT_LE(std::abs(int(v)), 7000);
}

} // namespace

#include "plain_render.h"

#include <random>

namespace {

// Seeded random voice tables, rates and buffer sizes: the renderer must match the plain
// frame-by-frame algorithm bit for bit, voices and counters included.
TEST_F(SynthTest, MatchesThePlainAlgorithmOnRandomStates) {
    std::mt19937 rng(2026);
    const std::uint32_t rates[] = {44100, 48000, 22050, 96000, 8000, 192000, 44101};
    for (int trial = 0; trial < 300; ++trial) {
        PlainVoices plain;
        for (int n = 0; n < kVoiceCount; ++n) {
            const auto pick = rng() % 4;
            const std::int32_t level = pick == 0   ? 0
                                       : pick == 1 ? kFullLevel
                                                   : std::int32_t(1 + rng() % 3999);
            const auto frame = static_cast<std::int32_t>(rng());
            plain.level[n] = level;
            plain.frame[n] = frame;
            SetVoice(n, level, frame);
        }
        const std::uint32_t rate = rates[rng() % std::size(rates)];
        const std::uint32_t frames = rng() % 1500;
        SetOutputRate(rate);
        std::vector<std::int16_t> expected(frames * 2 + 2), actual(frames * 2 + 2);
        plain.render(expected.data(), frames, rate);
        ASSERT_EQ(RenderStream(0, actual.data(), frames * 4, nullptr), frames * 4);
        ASSERT_EQ(actual, expected) << "trial " << trial << ", rate " << rate;
        for (int n = 0; n < kVoiceCount; ++n) {
            ASSERT_EQ(VoiceLevel[n].load(), plain.level[n]) << "voice " << n;
            ASSERT_EQ(VoiceFrame[n].load(), plain.frame[n]) << "voice " << n;
        }
    }
}

} // namespace
