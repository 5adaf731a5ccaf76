// The kit on signals whose figures are known, so that a wrong figure in the program's tests
// can only come from the program.
#include "listen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <numbers>
#include <random>
#include <string>
#include <unistd.h>

namespace listening {
namespace {

// Held as a double so that a frame index divided by it gives a fraction of a second; dividing by
// the integer constant would give 0 for the whole first second.
constexpr double kRate = kCaptureRateHz;

// Rounds first, then clamps, then narrows: 40000 becomes 32767, where a bare cast would wrap it to
// -25536. The limits are long because std::clamp needs one type for all its arguments and lround
// returns long.
std::int16_t Round16(double v) {
    return static_cast<std::int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
}

// A file in the temporary folder, unique to this process and removed at the end.
class TempFile {
public:
    // Only builds the path; the file itself appears with write(). The process id keeps test
    // processes running side by side apart, but two objects alive in one process under the same
    // name would share a file.
    explicit TempFile(const std::string& name)
        : path_(std::filesystem::temp_directory_path() /
                ("klavetta-listen-" + std::to_string(getpid()) + "-" + name)) {}
    // A path that was never written is no error here: remove just returns false for it.
    ~TempFile() { std::filesystem::remove(path_); }
    // Binary mode keeps every byte as given, and opening truncates what was there. The stream
    // closes at the end of this method, so the bytes are out of its buffer before a loader opens
    // the path.
    void write(const std::vector<unsigned char>& bytes) const {
        std::ofstream out(path_, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }
    std::string path() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

// ---- Reading ------------------------------------------------------------------------------

TEST(CaptureFile, ReadsLittleEndianFramesAndDropsAPartialOne) {
    const TempFile file("capture.raw");
    // Low byte first: 0x58, 0x1B is 0x1B58 = 7000, and 0xA8, 0xE4 is 0xE4A8 = 58536, which as a
    // signed 16-bit value is 58536 - 65536 = -7000. Eight bytes make two frames; the ninth starts
    // a third one that must vanish.
    file.write({0x58, 0x1B, 0xA8, 0xE4, 0x01, 0x00, 0xFF, 0xFF, 0x12});
    const auto capture = LoadCapture(file.path());
    // An ASSERT, since going on to dereference an empty optional would be undefined behaviour.
    ASSERT_TRUE(capture);
    ASSERT_EQ(capture->frames(), 2u);
    EXPECT_EQ(capture->left[0], 7000);
    EXPECT_EQ(capture->right[0], -7000);
    EXPECT_EQ(capture->left[1], 1);
    EXPECT_EQ(capture->right[1], -1);
    EXPECT_FALSE(LoadCapture("/nonexistent/klavetta.raw"));
}

// A 44-byte header of 16-bit stereo PCM at rateHz over dataBytes of samples.
std::vector<unsigned char> WavHeader(std::uint32_t rateHz, std::uint16_t channels,
                                     std::uint32_t dataBytes) {
    std::vector<unsigned char> h;
    // Takes exactly four characters and no terminator, so a tag must be at least that long; this
    // is why "fmt " carries a trailing space.
    auto text = [&](const char* s) {
        for (int i = 0; i < 4; ++i) h.push_back(static_cast<unsigned char>(s[i]));
    };
    // Low byte first. The argument must fit 16 bits, as anything higher is cut off by the cast of
    // the second byte.
    auto u16 = [&](unsigned v) {
        h.push_back(static_cast<unsigned char>(v & 0xFF));
        h.push_back(static_cast<unsigned char>(v >> 8));
    };
    auto u32 = [&](std::uint32_t v) {
        u16(v & 0xFFFF);
        u16(v >> 16);
    };
    text("RIFF");
    // The RIFF size counts what follows its own field: the 44 header bytes less the first 8, plus
    // the samples. For 8 bytes of samples that is 44.
    u32(36 + dataBytes);
    text("WAVE");
    text("fmt ");
    // The length of the format fields that follow, up to the "data" tag. With 12 bytes before "fmt
    // ", 8 for its tag and length, these 16 and the 4 of "data", the data size starts at byte 40.
    u32(16);
    u16(1);
    u16(channels);
    u32(rateHz);
    // Bytes a second at two bytes a sample: 44100 * 2 * 2 = 176400 for stereo. The next field is
    // the bytes of one frame, 4 for stereo.
    u32(rateHz * 2 * channels);
    u16(2 * channels);
    u16(16);
    text("data");
    u32(dataBytes);
    return h;
}

TEST(WavFile, ReadsItsFramesAndTellsWhatIsWrongWithOthers) {
    const std::vector<unsigned char> frames = {0x58, 0x1B, 0xA8, 0xE4, 0x01, 0x00, 0xFF, 0xFF};
    struct Case {
        const char* name;
        std::vector<unsigned char> header;
        const char* why; // nullptr: reads
    };
    std::vector<unsigned char> lying = WavHeader(44100, 2, 8);
    // Byte 40 is the low byte of the data size, so this turns 8 into 12 and leaves the RIFF size
    // as it was.
    lying[40] = 12; // the data chunk claims more than the file holds
    const Case cases[] = {
        {"good", WavHeader(44100, 2, 8), nullptr},
        {"other rate", WavHeader(48000, 2, 8), "not 16-bit stereo PCM at 44100 Hz"},
        {"mono", WavHeader(44100, 1, 8), "not 16-bit stereo PCM at 44100 Hz"},
        {"sizes", lying, "the sizes in the header do not match the file"},
        {"raw", {}, "not a WAV file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared inside the loop, so each case's file is removed before the next case writes the
        // same name.
        const TempFile file("take.wav");
        // The "raw" case has an empty header, so its file is nothing but the eight sample bytes.
        std::vector<unsigned char> bytes = c.header;
        bytes.insert(bytes.end(), frames.begin(), frames.end());
        file.write(bytes);
        std::string why;
        const auto capture = LoadWav(file.path(), &why);
        if (!c.why) {
            ASSERT_TRUE(capture) << why;
            ASSERT_EQ(capture->frames(), 2u);
            EXPECT_EQ(capture->left, (std::vector<std::int16_t>{7000, 1}));
            EXPECT_EQ(capture->right, (std::vector<std::int16_t>{-7000, -1}));
        } else {
            EXPECT_FALSE(capture);
            EXPECT_EQ(why, c.why);
        }
    }
    std::string why;
    EXPECT_FALSE(LoadWav("/nonexistent/klavetta.wav", &why));
    EXPECT_NE(why.find("cannot read"), std::string::npos) << why;
}

// ---- Views --------------------------------------------------------------------------------

TEST(ChannelView, ReadsOneChannelOfInterleavedFramesInItsOwnUnits) {
    // Seven samples at two a frame are three whole frames, and the lone 4 belongs to none. Frame 2
    // of channel 1 is sample 2 * 2 + 1 = 5, which is -3.
    const std::vector<std::int16_t> stereo16 = {1, -1, 2, -2, 3, -3, 4};
    const Channel right16 = Channel::Interleaved(stereo16, 2, 1);
    ASSERT_EQ(right16.size(), 3u); // the partial last frame is left out
    EXPECT_EQ(right16[2], -3);
    EXPECT_EQ(right16.fullScale(), 32768.0);
    EXPECT_EQ(right16.rateHz(), 44100.0);

    // Channel 1 of three takes samples 1 and 4, that is 0.25 and 0.1.
    const std::vector<float> three = {0.5f, 0.25f, -1.0f, 0.75f, 0.1f, 0.0f};
    const Channel middle = Channel::Interleaved(three, 3, 1, 22050);
    ASSERT_EQ(middle.size(), 2u);
    EXPECT_EQ(middle[0], 0.25);
    // The f suffix matters: the view widens the float nearest 0.1 to double, which is not equal to
    // the double 0.1. The 0.25 above is exact in both types.
    EXPECT_EQ(middle[1], 0.1f);
    EXPECT_EQ(middle.fullScale(), 1.0);
    EXPECT_EQ(middle.rateHz(), 22050.0);
    EXPECT_EQ(Peak(middle, 0, 2), 0.25);
}

// ---- Steady tones: pitch, level, projection -----------------------------------------------

struct ToneCase {
    const char* name;
    double hz;
    double amplitude; // in the samples' units
    double rateHz;
    bool asFloat;
    int channels; // interleaved; the tone is on the last channel, the others hold other tones
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in its
// messages instead of the bytes of the struct, so it must stay in the namespace of ToneCase.
void PrintTo(const ToneCase& c, std::ostream* os) {
    *os << c.name;
}

class SteadyTone : public ::testing::TestWithParam<ToneCase> {};

// One second of the tone, so that a whole number of periods lies in it.
TEST_P(SteadyTone, PitchPeakRmsAndAmplitude) {
    const ToneCase c = GetParam();
    // As many frames as the rate is one second, and as each case has a whole number of hertz, the
    // range holds whole periods. The projections and OffHarmonicDb below depend on that; a case at
    // 440.5 Hz would need another length.
    const auto frames = static_cast<std::size_t>(c.rateHz);
    std::vector<float> f32(frames * c.channels);
    std::vector<std::int16_t> i16(frames * c.channels);
    for (std::size_t f = 0; f < frames; ++f) {
        for (int ch = 0; ch < c.channels; ++ch) {
            // The other channels differ in both pitch and level, so a wrong stride or offset shows
            // up: beside 880 Hz at 7000 lies 3256 Hz at 6300.
            const double hz = ch == c.channels - 1 ? c.hz : 3.7 * c.hz;
            const double a = ch == c.channels - 1 ? c.amplitude : 0.9 * c.amplitude;
            // The phase of 0.3 gives the tone both a sine and a cosine part, so an amplitude taken
            // from only one of the two would come out too small.
            const double v = a * std::sin(2 * std::numbers::pi * hz * f / c.rateHz + 0.3);
            f32[f * c.channels + ch] = static_cast<float>(v);
            i16[f * c.channels + ch] = Round16(v);
        }
    }
    // The view reads the vectors where they lie, so both must stay alive and unresized until the
    // last measurement.
    const Channel x = c.asFloat ? Channel::Interleaved(f32, c.channels, c.channels - 1, c.rateHz)
                                : Channel::Interleaved(i16, c.channels, c.channels - 1, c.rateHz);
    ASSERT_EQ(x.size(), frames);
    // Quantisation moves a 16-bit tone's figures by up to half a step.
    const double step = c.asFloat ? 1e-6 * c.amplitude : 0.5;
    EXPECT_NEAR(FrequencyHz(x, 0, frames), c.hz, 0.01);
    // One second holds hz rising crossings, give or take the one that may fall at an edge of the
    // range.
    EXPECT_NEAR(static_cast<double>(RisingCrossings(x, 0, frames)), c.hz, 1.0);
    // Samples need not hit the crest. At 1000 Hz and 48000 Hz only 48 phases recur, and the
    // nearest passes the crest by about 0.04 radians, some 0.07 % below the amplitude; the
    // allowance is 0.1 %.
    EXPECT_NEAR(Peak(x, 0, frames), c.amplitude, std::max(step, 1e-3 * c.amplitude));
    EXPECT_NEAR(Rms(x, 0, frames), c.amplitude / std::numbers::sqrt2, step);
    EXPECT_NEAR(ToneAmplitude(x, c.hz, 0, frames), c.amplitude, step);
    EXPECT_NEAR(ToneAmplitudes(x, 0, frames, {c.hz})[0], c.amplitude, step);
    // Over whole periods a tone and its second harmonic are orthogonal, so the projection finds
    // next to nothing at twice the pitch.
    EXPECT_LT(ToneAmplitude(x, 2 * c.hz, 0, frames), 1e-3 * c.amplitude);
    // What is left off the tone is the rounding: 1/12 of a step squared for 16 bits.
    const double roundingDb = 10 * std::log10((1.0 / 12) / (c.amplitude * c.amplitude / 2));
    // For 16 bits the limit follows the level: the rounding lies about 84.7 dB below a tone of
    // amplitude 7000 but only 47.8 dB below one of 100. The 3 dB are leeway.
    EXPECT_LT(OffHarmonicDb(x, c.hz, 0, frames), c.asFloat ? -100.0 : roundingDb + 3);
    // Half the range: half the crossings, the same pitch.
    EXPECT_NEAR(FrequencyHz(x, frames / 4, frames * 3 / 4), c.hz, 0.01);
}

INSTANTIATE_TEST_SUITE_P(Tones, SteadyTone,
                         ::testing::Values(ToneCase{"La880AtPeak7000", 880, 7000, 44100, false, 2},
                                           ToneCase{"Low55Mono", 55, 20000, 44100, false, 1},
                                           ToneCase{"High5kHzFloat", 5000, 0.5, 44100, true, 2},
                                           ToneCase{"FloatAt48kHzThreeChannels", 1000, 0.25, 48000,
                                                    true, 3},
                                           ToneCase{"Quiet16Bit", 440, 100, 22050, false, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OffHarmonic, CountsNoiseButNotHarmonics) {
    const std::size_t frames = 44100;
    std::vector<float> harmonic(frames), noisy(frames);
    std::mt19937 random(3);
    // A sine of amplitude 1 has power 0.5. This deviation gives the noise power 0.0001 / 2 =
    // 0.00005, a ratio of 1 to 10000.
    std::normal_distribution<double> noise(0, 0.01 / std::numbers::sqrt2); // -40 dB
    for (std::size_t f = 0; f < frames; ++f) {
        const double w = 2 * std::numbers::pi * 441 * f / kRate;
        // The third harmonic and the constant 0.1 are both to be left out of the figure; counted
        // in, either would lift it far above -100 dB.
        harmonic[f] = static_cast<float>(std::sin(w) + 0.3 * std::sin(3 * w) + 0.1);
        noisy[f] = static_cast<float>(std::sin(w) + noise(random));
    }
    EXPECT_LT(OffHarmonicDb(Channel(harmonic, kRate), 441, 0, frames), -100.0);
    EXPECT_NEAR(OffHarmonicDb(Channel(noisy, kRate), 441, 0, frames), -40.0, 0.5);
}

// The high-pass's magnitude is Butterworth's, on the frequency axis that the bilinear
// transform bends: 1 / sqrt(1 + (tan(pi edge / rate) / tan(pi f / rate))^16). So -3 dB at its
// edge and some 48 dB an octave below it.
TEST(HighPass, PassesAboveItsEdgeAndFallsSteeplyBelow) {
    struct Case {
        double hz, toleranceDb;
    };
    // With the edge at 6000 Hz the formula gives about 0 dB at 12000, -3 dB at 6000, -51.5 dB at
    // 3000 and -100.4 dB at 1500. The allowance grows with the depth.
    const Case cases[] = {{12000, 0.05}, {6000, 0.05}, {3000, 0.1}, {1500, 0.2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hz);
        // Half a second. Its second half lasts 0.25 s, in which each tone makes whole periods (375
        // at 1500 Hz), as the projection needs.
        std::vector<double> x(22050);
        for (std::size_t i = 0; i < x.size(); ++i)
            x[i] = 0.5 * std::sin(2 * std::numbers::pi * c.hz * i / kRate);
        const std::vector<double> y = HighPass(Channel(x, kRate), 6000);
        ASSERT_EQ(y.size(), x.size());
        // The second half, once the filter has settled.
        const double amplitude = ToneAmplitude(Channel(y, kRate), c.hz, 11025, 22050);
        const double ratio =
            std::tan(std::numbers::pi * 6000 / kRate) / std::tan(std::numbers::pi * c.hz / kRate);
        const double expectedDb = -10 * std::log10(1 + std::pow(ratio, 16));
        EXPECT_NEAR(ToDb(amplitude / 0.5), expectedDb, c.toleranceDb);
    }
    std::vector<double> la(22050);
    for (std::size_t i = 0; i < la.size(); ++i)
        la[i] = 0.5 * std::sin(2 * std::numbers::pi * 880 * i / kRate);
    const std::vector<double> y = HighPass(Channel(la, kRate), 6000);
    // Printed for the reader and not checked: no expectation hangs on this figure.
    std::cout << "880 Hz at half scale above 6 kHz: " << ToDb(Rms(Channel(y, kRate), 11025, 22050))
              << " dBFS\n";
}

// ---- Silence and segments -------------------------------------------------------------------

TEST(Silence, FindsTheEdgesAndTheLongestGap) {
    std::vector<std::int16_t> x(100, 0);
    x[10] = 5;
    x[11] = -3;
    x[40] = 1;
    x[90] = 2;
    EXPECT_EQ(FirstNonZero(x, 0, 100), 10u);
    EXPECT_EQ(FirstNonZero(x, 12, 100), 40u);
    // The end of a range is excluded, so the sample at 90 does not count and the last one found is
    // at 40.
    EXPECT_EQ(LastNonZero(x, 0, 90), 40u);
    EXPECT_FALSE(FirstNonZero(x, 41, 90));
    // The zero runs are 0 to 9, 12 to 39, 41 to 89 and 91 to 99, that is 10, 28, 49 and 9 frames.
    EXPECT_EQ(LongestZeroRun(x, 0, 100), 49u);
    EXPECT_EQ(LongestZeroRun(x, 12, 40), 28u);
    EXPECT_EQ(Peak(x, 0, 100), 5);
    EXPECT_EQ(Peak(x, 0, 1000), 5) << "ranges are clipped to the channel";
    EXPECT_EQ(Rms(x, 50, 50), 0.0);
    std::vector<std::int16_t> y = x;
    y[40] = 0;
    y[99] = 7;
    // The vectors differ at 40 (1 against 0) and at 99 (0 against 7); starting at 41 leaves only
    // the second.
    EXPECT_EQ(CountDifferences(x, y, 0, 100), 2u);
    EXPECT_EQ(CountDifferences(x, y, 41, 100), 1u);
    // Reaching the threshold is enough, so the 2 at frame 90 counts and the end is one past it,
    // 91. The 1 at frame 40 is below the threshold but inside the span.
    const auto above = SpanAbove(x, 2);
    ASSERT_TRUE(above);
    EXPECT_EQ(above->begin, 10u);
    EXPECT_EQ(above->end, 91u);
    EXPECT_FALSE(SpanAbove(x, 6));
}

TEST(Segments, SplitAtLongSilencesOnly) {
    std::vector<std::int16_t> x(1000, 0);
    for (std::size_t i = 100; i < 200; ++i) x[i] = 1;
    x[150] = 0; // a short zero inside a sound does not split it
    for (std::size_t i = 500; i < 600; ++i) x[i] = -1;
    // The silence between the sounds is 300 frames, from 200 to 500. It splits at a least gap of
    // 50, but not at the 400 used at the end, where both sounds become one segment.
    const auto s = SoundSegments(x, 0, x.size(), 50);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].begin, 100u);
    EXPECT_EQ(s[0].end, 200u);
    EXPECT_EQ(s[1].begin, 500u);
    EXPECT_EQ(s[1].end, 600u);
    EXPECT_EQ(SoundSegments(x, 0, x.size(), 400).size(), 1u);
}

// A 882 Hz tone at peak 7000 (50 frames a period, so that a gap can start and end on a zero
// crossing without a step) with breaks put in: each jump and each long enough gap counts once.
TEST(Breaks, CountsJumpsAndLongGapsInAHeldTone) {
    struct Case {
        const char* name;
        std::size_t jumpAt; // 0: none
        std::size_t gapAt;  // 0: none
        std::size_t gapFrames, minGapFrames;
        std::size_t jumps, gaps;
    };
    const Case cases[] = {
        {"clean", 0, 0, 0, 88, 0, 0},
        {"one sample off the curve steps out and back", 10000, 0, 0, 88, 2, 0},
        // 100 frames put to zero and the crossing after them: a run of 101 zeros.
        {"a gap as long as the least", 0, 20000, 100, 101, 0, 1},
        {"a gap one frame too short", 0, 20000, 100, 102, 0, 0},
        {"a gap at the end", 0, 44000, 100, 88, 0, 1},
        {"both", 10000, 20000, 100, 88, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::int16_t> x(44100);
        for (std::size_t i = 0; i < x.size(); ++i)
            x[i] = Round16(7000 * std::sin(2 * std::numbers::pi * i / 50.0));
        // Frame 10000 is 200 whole periods in, where the tone is 0. Raised to 4000 between
        // neighbours of -877 and 877, it makes steps of 4877 and 3123, two jumps. As 0 means none,
        // no case can put its jump at frame 0.
        if (c.jumpAt) x[c.jumpAt] = static_cast<std::int16_t>(x[c.jumpAt] + 4000);
        // Starting on a whole period keeps the edges of a gap from counting as jumps: the frame
        // before it is at -877, a step well under the limit.
        for (std::size_t i = 0; i < c.gapFrames; ++i) x[c.gapAt + i] = 0;
        // The tone's own steepest step is about 879, so 1800 leaves it alone with a factor of two
        // to spare. Its ordinary zero crossings are runs of one zero, far below any minGapFrames
        // used here.
        const Breaks b = CountBreaks(x, 0, x.size(), 1800, c.minGapFrames);
        EXPECT_EQ(b.jumps, c.jumps);
        EXPECT_EQ(b.gaps, c.gaps);
        EXPECT_EQ(b.total(), c.jumps + c.gaps);
    }
}

// ---- Fades and envelopes ----------------------------------------------------------------------

// A sine of the given peak that holds for heldFrames, then falls linearly to 0 over
// fadeFrames, after leadFrames of silence; silence follows.
std::vector<std::int16_t> HeldThenFaded(double hz, double peak, std::size_t leadFrames,
                                        std::size_t heldFrames, std::size_t fadeFrames) {
    // All zeros at first, so the lead and the 2000 frames after the fade are silent without being
    // written.
    std::vector<std::int16_t> x(leadFrames + heldFrames + fadeFrames + 2000, 0);
    for (std::size_t i = 0; i < heldFrames + fadeFrames; ++i) {
        // The first faded frame is already one step down, at 1 - 1 / fadeFrames, and the last is
        // exactly 0. The subtraction of unsigned counts is evaluated only once i has reached
        // heldFrames, so it cannot wrap.
        const double level =
            i < heldFrames ? 1.0 : 1.0 - static_cast<double>(i - heldFrames + 1) / fadeFrames;
        // The i + 1 starts the sine one frame in, so that the first frame of the tone is not a
        // zero that would pass for silence.
        x[leadFrames + i] =
            Round16(peak * level * std::sin(2 * std::numbers::pi * hz * (i + 1) / kRate));
    }
    return x;
}

struct FadeCase {
    double hz;
    double peak;
    std::size_t fadeFrames;
};

class HeldTone : public ::testing::TestWithParam<FadeCase> {};

TEST_P(HeldTone, PitchPeakAndFadeLength) {
    const FadeCase c = GetParam();
    const auto x = HeldThenFaded(c.hz, c.peak, 500, 44100, c.fadeFrames);
    EXPECT_NEAR(FrequencyHz(x, 500, 500 + 44100), c.hz, 0.01);
    EXPECT_NEAR(Peak(x, 0, x.size()), c.peak, 1.0);
    const auto envelope = HalfCyclePeaks(x, 500, 500 + 44100);
    EXPECT_NEAR(MedianLevel(envelope), c.peak, 0.02 * c.peak);
    // The held part and the silence may stay in the range, since the fit takes only points between
    // 10 % and 90 % of the peak.
    const auto fade = FitLinearFade(HalfCyclePeaks(x, 500, x.size()), c.peak);
    ASSERT_TRUE(fade);
    // The line meets full level one frame before the first faded frame.
    EXPECT_NEAR(fade->silentFrame - fade->fullFrame - 1, static_cast<double>(c.fadeFrames), 3.0);
    // Frame 44599 is the last held one, the last at full level before the fall begins.
    EXPECT_NEAR(fade->fullFrame, 500.0 + 44100 - 1, 4.0);
    EXPECT_LT(fade->worstResidual, 0.01 * c.peak);
}

INSTANTIATE_TEST_SUITE_P(Tones, HeldTone,
                         ::testing::Values(FadeCase{880.0, 7000, 3999},
                                           FadeCase{523.25, 7000, 1500},
                                           FadeCase{587.33, 3500, 8000}),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // pitch is cut to an integer: 523.25 gives 523Hz_fade1500.
                             return std::to_string(static_cast<int>(info.param.hz)) + "Hz_fade" +
                                    std::to_string(info.param.fadeFrames);
                         });

TEST(TwoTones, BothPitchesAndTheirLevels) {
    std::vector<std::int16_t> x(8000);
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        x[i] = Round16(3000 * std::sin(2 * std::numbers::pi * 523.25 * t) +
                       7000 * std::sin(2 * std::numbers::pi * 587.33 * t + 1.0));
    }
    // Over 4000 frames a bin is about 11 Hz wide and a Hann peak reaches two bins to each side,
    // some 22 Hz. The tones are 64 Hz apart, so their peaks stay separate. The louder one comes
    // first.
    const auto peaks = SpectralPeaksHz(x, 0, 4000, 400, 1000, 2);
    ASSERT_EQ(peaks.size(), 2u);
    EXPECT_NEAR(peaks[0], 587.33, 1.0);
    EXPECT_NEAR(peaks[1], 523.25, 1.0);
    // In 882 frames, 20 ms, the two tones drift apart by only 1.3 cycles, so projecting on each
    // alone would mix them; they are solved for together. Results follow the order of the
    // frequencies passed, not their strength.
    const auto amplitudes = ToneAmplitudes(x, 1000, 882, {523.25, 587.33});
    EXPECT_NEAR(amplitudes[0], 3000, 5);
    EXPECT_NEAR(amplitudes[1], 7000, 5);
}

TEST(TwoTones, AFadingToneBesideASteadyOne) {
    // Do fades from 7000 to 0 over 3999 frames while Ré holds 7000.
    std::vector<std::int16_t> x(4000);
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double doLevel = 7000 * (1 - static_cast<double>(i) / 3999);
        x[i] = Round16(doLevel * std::sin(2 * std::numbers::pi * 523.25 * t) +
                       7000 * std::sin(2 * std::numbers::pi * 587.33 * t + 0.3));
    }
    // Eight blocks of 441 frames, the last ending at 3528, so each lies wholly inside the fade.
    for (std::size_t from = 0; from + 441 <= 3528; from += 441) {
        const auto a = ToneAmplitudes(x, from, 441, {523.25, 587.33}, true);
        // Frame 220 is the middle of a 441-frame block, where a ramped amplitude is given. The
        // first block should read 7000 * (1 - 220 / 3999), about 6615, although the tone falls by
        // some 772 across it.
        EXPECT_NEAR(a[0], 7000 * (1 - (from + 220.0) / 3999), 10) << "block at " << from;
        EXPECT_NEAR(a[1], 7000, 10) << "block at " << from;
    }
}

std::vector<std::int16_t> Modulated(double rateHz, bool triangle) {
    std::vector<std::int16_t> x(kCaptureRateHz);
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double u = std::fmod(t * rateHz, 1.0);
        // Both shapes go from 0 to 1 and back over one cycle and agree at its quarters. Between
        // them they part: at u = 0.125 the triangle is at 0.25 and the raised cosine at about
        // 0.146.
        const double shape =
            triangle ? 1 - std::fabs(2 * u - 1) : 0.5 - 0.5 * std::cos(2 * std::numbers::pi * u);
        x[i] = Round16(7000 * shape * std::sin(2 * std::numbers::pi * 880 * t));
    }
    return x;
}

TEST(AmplitudeModulation, RateDepthAndShape) {
    const auto x = Modulated(20, true);
    // At 880 Hz under 20 Hz the envelope has 88 points a cycle, so neighbours differ by 2 / 88,
    // some 2.3 % of the peak. The lowest and highest points can miss 0 and 7000 by about that,
    // hence the 3 % allowed below.
    const auto m = MeasureModulation(x, 0, x.size());
    ASSERT_TRUE(m);
    EXPECT_NEAR(m->rateHz, 20, 0.05);
    EXPECT_LT(m->lowest, 0.03 * 7000);
    EXPECT_GT(m->highest, 0.97 * 7000);
    EXPECT_LT(m->triangleError, 0.02);

    // A raised cosine of the same rate and depth is told apart from a triangle.
    const auto y = Modulated(25, false);
    const auto n = MeasureModulation(y, 0, y.size());
    ASSERT_TRUE(n);
    EXPECT_NEAR(n->rateHz, 25, 0.05);
    EXPECT_GT(n->triangleError, 0.03);
}

// A delay swept by a sine (as a chorus sweeps it), sampled every 10 ms.
TEST(SlowCurve, PeriodAndFirstRiseOfASweep) {
    for (const double hz : {1.1, 0.25, 3.0}) {
        SCOPED_TRACE(hz);
        std::vector<double> t, v;
        // The summed step of 0.01 gathers rounding errors, but each time stored is the one its
        // value is computed from, so the two stay matched.
        for (double s = 0; s < 5.0; s += 0.01) {
            t.push_back(s);
            v.push_back(16.0 + 1.6 * std::sin(2 * std::numbers::pi * hz * s + std::numbers::pi));
        }
        const Cycle c = MeasureCycle(t, v);
        ASSERT_GE(c.crossings, 1);
        // At 0.25 Hz the curve rises through its middle at 2 s and next at 6 s, beyond the 5 s
        // sampled. A single crossing gives no period to check.
        if (c.crossings >= 2) {
            EXPECT_NEAR(c.periodS, 1.0 / hz, 0.002 / hz);
        }
        // sin(phase + pi) rises through the middle half a period in.
        EXPECT_NEAR(c.firstUpS, 0.5 / hz, 0.005);
    }
    EXPECT_EQ(MeasureCycle({}, {}).crossings, 0);
}

// ---- Decay --------------------------------------------------------------------------------------

class ExponentialTail : public ::testing::TestWithParam<double> {};

TEST_P(ExponentialTail, ReverberationTime) {
    const double rt60 = GetParam();
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0, 1);
    std::vector<std::int16_t> x(static_cast<std::size_t>(3 * kRate));
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i) / kRate - 0.2;
        // Rises for 0.2 s, then decays by 60 dB every rt60 seconds.
        const double gain = t < 0 ? 1 + t : std::pow(10.0, -3.0 * t / rt60);
        // At full gain a draw beyond about 4.1 deviations passes 32767 and is clamped, which is
        // too rare to move a block's level much.
        x[i] = Round16(8000 * gain * noise(random));
    }
    // The block length goes to both calls, as FitDecay needs it to turn blocks into seconds. At
    // 441 frames a block is 10 ms, so an RT60 of 0.4 s falls 1.5 dB a block and the 30 dB fitted
    // span 20 blocks.
    const auto decay = FitDecay(BlockLevelsDb(x, 0, x.size(), 441), 441);
    ASSERT_TRUE(decay);
    EXPECT_NEAR(decay->rt60Seconds, rt60, 0.05 * rt60);
}

// The same decay as a stereo response in floats, in one octave band: the band's edges keep
// a tone two octaves up that rings four times longer out of the figure.
TEST_P(ExponentialTail, OctaveBandReverberationTime) {
    const double rt60 = GetParam();
    // Four times rt60 is just long enough for the slower tone to fall its full 60 dB by the end.
    const auto frames = static_cast<std::size_t>(4 * rt60 * kRate);
    std::vector<float> stereo(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / kRate;
        for (int ch = 0; ch < 2; ++ch) {
            const double band = std::sin(2 * std::numbers::pi * 1000 * t + ch);
            const double neighbour = std::sin(2 * std::numbers::pi * 4000 * t + 2 * ch);
            stereo[2 * i + ch] = static_cast<float>(band * std::pow(10.0, -3.0 * t / rt60) +
                                                    neighbour * std::pow(10.0, -0.75 * t / rt60));
        }
    }
    // In the octave of the tone above, its own slower decay is measured.
    const double unfiltered = OctaveBandRt60S(Channel::Interleaved(stereo, 2, 0, kRate),
                                              Channel::Interleaved(stereo, 2, 1, kRate), 4000);
    // The allowance of 0.2 * rt60 is 5 % of the expected 4 * rt60, the same share as below: for
    // 0.4 s, 1.6 s within 0.08.
    EXPECT_NEAR(unfiltered, 4 * rt60, 0.2 * rt60);
    // The separation is put to a hard test: when the 1000 Hz tone has dropped 20 dB, after a third
    // of rt60, the 4000 Hz one has dropped only 5 dB and would rule an unfiltered figure.
    const double measured = OctaveBandRt60S(Channel::Interleaved(stereo, 2, 0, kRate),
                                            Channel::Interleaved(stereo, 2, 1, kRate), 1000);
    EXPECT_NEAR(measured, rt60, 0.05 * rt60);
}

INSTANTIATE_TEST_SUITE_P(Times, ExponentialTail, ::testing::Values(0.4, 1.0, 1.5),
                         [](const auto& info) {
                             // Milliseconds as an integer keep the decimal point out of the test
                             // name: 0.4 becomes rt60_400ms.
                             return "rt60_" + std::to_string(static_cast<int>(info.param * 1000)) +
                                    "ms";
                         });

TEST(BlockLevels, InDecibelsOfFullScaleWithSilenceAtMinus200) {
    const std::vector<std::int16_t> x = {16384, -16384, 16384, -16384, 0, 0, 0, 0};
    // Alternating samples of 16384 have an RMS of 16384, half of full scale, about -6.02 dB. The
    // silent block gets the block floor of -200, not the -600 that ToDb gives for 0.
    EXPECT_EQ(BlockLevelsDb(x, 0, x.size(), 4), (std::vector<double>{ToDb(0.5), -200.0}));
    const std::vector<float> y = {0.5f, -0.5f, 0.5f};
    // Float samples need an explicit view, since their constructor has no default rate; the 16-bit
    // vector above converts by itself.
    const auto levels = BlockLevelsDb(Channel(y, kRate), 0, y.size(), 2);
    ASSERT_EQ(levels.size(), 1u) << "a partial block is left out";
    EXPECT_NEAR(levels[0], -6.0206, 1e-3);
    EXPECT_EQ(ToDb(0), -600.0);
    EXPECT_FALSE(FitDecay({}, 441));
    EXPECT_FALSE(FitDecay({-10, -10, -10}, 441)) << "no decay, no figure";
}

} // namespace
} // namespace listening
