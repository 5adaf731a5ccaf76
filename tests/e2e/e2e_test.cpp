// The real program in a real X window, played with the mouse as a user plays it, its
// sound captured by SDL's disk driver and measured. Every figure is taken in frames of
// the capture, never from a clock.
#include "played.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace e2e {
namespace {

using listening::BlockLevelsDb;
using listening::Channel;
using listening::CountDifferences;
using listening::FirstNonZero;
using listening::FitDecay;
using listening::FitLinearFade;
using listening::FrequencyHz;
using listening::HalfCyclePeaks;
using listening::LastNonZero;
using listening::LongestZeroRun;
using listening::MeasureModulation;
using listening::MedianLevel;
using listening::Peak;
using listening::SoundSegments;
using listening::SpectralPeaksHz;
using listening::ToneAmplitudes;

// Keys are counted in semitones from Do, and key k sounds at 440 * 2^((k + 3) / 12) Hz: La, key 9,
// gives 440 * 2^(12/12) = 880. The pitch constants below follow from the same rule, so a key
// number and its frequency must change together.
constexpr int kLa = 9;
constexpr int kDo = 0;
constexpr int kRe = 2;
// The effect constants are codes passed to EffectBox to find the check box to click; they are
// unrelated to the key numbers above.
constexpr int kEcho = 3;
constexpr int kGargle = 5;
constexpr int kReverb2 = 8;
constexpr double kLaHz = 880.0;
constexpr double kDoHz = 523.2511306011972; // 440 * 2^(3/12)
constexpr double kReHz = 587.3295358348151; // 440 * 2^(5/12)
// Peak of one plain note, in sample units of the capture. Most tolerances below are fractions of
// it, so 0.01 * kHeldPeak means 70.
constexpr double kHeldPeak = 7000.0;
// At 44100 Hz this is about 90.7 ms. The waits after a release, and the overlap of Do and Ré, are
// chosen against this length.
constexpr double kFadeFrames = 3999.0;

// Writes a number in plain decimal notation for the reports, rounded to the digits asked for:
// Fixed(90.68, 1) gives "90.7".
std::string Fixed(double v, int digits = 2) {
    std::ostringstream s;
    s.setf(std::ios::fixed);
    s.precision(digits);
    s << v;
    return s.str();
}

// The fade after a release: a straight line from the held level to silence, and nothing
// after it up to `to`. The held level is measured the same way as the fade (half-cycle
// peaks), so that the peaks' small shortfall from the true envelope cancels out.
void ExpectLinearFade(Channel x, std::size_t heldFrom, std::size_t from, std::size_t to,
                      const std::string& what) {
    // The note must already sound at heldFrom, and `from` is the release mark. The median keeps a
    // few odd half cycles at either end from shifting the reference level.
    const double held = MedianLevel(HalfCyclePeaks(x, heldFrom, from));
    EXPECT_NEAR(held, kHeldPeak, 0.01 * kHeldPeak)
        << what << ": the note was not held at full level";
    // The measured level, not the nominal 7000, is handed to the fit, since it sets where the line
    // leaves full level and so the length found.
    const auto fade = FitLinearFade(HalfCyclePeaks(x, from, to), held);
    ASSERT_TRUE(fade) << what << ": no falling envelope after the release";
    // Counts the frames strictly between the last full one and the first silent one: full at 1000
    // and silent at 5000 gives 5000 - 1000 - 1 = 3999.
    const double length = fade->silentFrame - fade->fullFrame - 1;
    Report(what + ": fade " + Fixed(length, 1) + " frames (line through " +
           std::to_string(fade->points) + " half-cycle peaks, worst residual " +
           Fixed(fade->worstResidual, 1) + ")");
    // Five frames are about 0.11 ms. The residual check that follows is needed as well, because a
    // curved fade could still give a fitted line of the right length.
    EXPECT_NEAR(length, kFadeFrames, 5.0) << what;
    EXPECT_LT(fade->worstResidual, 0.01 * kHeldPeak) << what << ": the fade is not linear";
    // The search runs to `to`, so a caller must leave no other note or echo before that frame: it
    // would be taken for the end of this fade.
    const auto last = LastNonZero(x, from, to);
    ASSERT_TRUE(last);
    EXPECT_NEAR(static_cast<double>(*last), fade->silentFrame, 4.0)
        << what << ": sound goes on after the fade reached zero";
}

TEST_F(Played, HoldingLaSoundsA880HzSineThatFadesLinearlyOnRelease) {
    // Hold gives two marks, press and release, as positions in the capture. They can be compared
    // directly with the frame numbers that the measurements return.
    const auto la = program().Hold(kLa, 1000ms);
    ASSERT_TRUE(la);
    const auto [press, release] = *la;
    Capture c;
    ASSERT_NO_FATAL_FAILURE(Finish(&c, 600ms));

    // The sound starts some time after the press mark, so measuring begins at the first non-zero
    // sample. Starting at the mark would count leading silence as part of the tone.
    const auto onset = FirstNonZero(c.left, press, c.frames());
    ASSERT_TRUE(onset) << "no sound after the press";
    // Demands more than 8820 frames of held tone, about 176 cycles at 880 Hz. It also ensures that
    // the onset lies before the release, as the ranges below require.
    ASSERT_LT(*onset + Frames(200), release) << "the note began too late to be measured";
    Report("La: heard " + Fixed((*onset - press) * 1000.0 / kRateHz, 1) +
           " ms after the press mark");
    for (const auto* ch : {&c.left, &c.right}) {
        const double hz = FrequencyHz(*ch, *onset, release);
        const double peak = Peak(*ch, *onset, release);
        Report(std::string(ch == &c.left ? "left" : "right") + ": " + Fixed(hz, 3) + " Hz, peak " +
               Fixed(peak, 0));
        // Half a hertz at 880 Hz is about one hundredth of a semitone.
        EXPECT_NEAR(hz, kLaHz, 0.5);
        EXPECT_NEAR(peak, kHeldPeak, 1.0);
    }
    // With every sample equal in both channels, fitting the fade on the left one alone also covers
    // the right.
    EXPECT_EQ(CountDifferences(c.left, c.right, 0, c.frames()), 0u) << "the channels differ";
    ASSERT_NO_FATAL_FAILURE(ExpectLinearFade(c.left, *onset, release, c.frames(), "La"));
}

TEST_F(Played, DoThenReQuicklyBothSoundTheFirstFadingWhileTheSecondHolds) {
    const std::size_t pressDo = program().Press(KeyCentre(kDo));
    ASSERT_TRUE(program().WaitFor(500ms));
    // Let go of Do and press Ré in one go, as a hand slides from key to key.
    const std::size_t change = program().CapturedFrames();
    const Point re = KeyCentre(kRe);
    // Release, move and press go out in a single xdotool command, because Ré has to start within
    // the 91 ms that Do takes to fade. Separate commands could use up that time and leave no
    // overlap to measure.
    ASSERT_TRUE(program().Xdotool({"mouseup", "1", "mousemove", "--window",
                                   std::to_string(program().window()), std::to_string(re.x),
                                   std::to_string(re.y), "mousedown", "1"}));
    ASSERT_TRUE(program().WaitFor(500ms));
    const std::size_t releaseRe = program().Release();
    Capture c;
    ASSERT_NO_FATAL_FAILURE(Finish(&c, 300ms));

    const auto onsetDo = FirstNonZero(c.left, pressDo, c.frames());
    ASSERT_TRUE(onsetDo);
    ASSERT_LT(*onsetDo + Frames(100), change);
    const double doHz = FrequencyHz(c.left, *onsetDo, change);
    Report("Do alone: " + Fixed(doHz, 3) + " Hz");
    EXPECT_NEAR(doHz, kDoHz, 0.5);

    // Ré begins where its amplitude first stands out, block by block.
    constexpr std::size_t kBlock = 441; // 10 ms
    // Zero stands for "not found". A real result cannot be zero, since the search starts at
    // `change` and adds a block.
    std::size_t reStart = 0;
    for (std::size_t b = change; b + kBlock < releaseRe; b += kBlock) {
        // Both pitches are measured together so that the fading Do is not mistaken for Ré. A block
        // that Ré enters near its end may stay below the 3500 threshold; the next one then passes
        // it, and reStart falls one block later still.
        if (ToneAmplitudes(c.left, b, kBlock, {kDoHz, kReHz})[1] > kHeldPeak / 2) {
            reStart = b + kBlock; // the first whole block with Ré in it
            break;
        }
    }
    ASSERT_NE(reStart, 0u) << "Ré never sounded";

    // 3528 frames are 80 ms, which resolves about 12.5 Hz. Do and Ré lie 64 Hz apart, so they show
    // as two peaks, and the window is still shorter than Do's fade.
    const auto pitches = SpectralPeaksHz(c.left, reStart, 3528, 400, 1000, 2);
    ASSERT_EQ(pitches.size(), 2u);
    // The peaks are not taken to come in order of pitch, so they are sorted before being compared
    // with Do and Ré.
    const double low = std::min(pitches[0], pitches[1]);
    const double high = std::max(pitches[0], pitches[1]);
    Report("while both sound: spectral peaks at " + Fixed(low) + " and " + Fixed(high) + " Hz");
    EXPECT_NEAR(low, kDoHz, 2.0);
    EXPECT_NEAR(high, kReHz, 2.0);

    // The loop below covers 6615 frames, 15 blocks of 441. Do's fade lasts about nine blocks, so
    // the last ones hold Ré alone and show whether Do has really gone.
    std::vector<double> doLevels, reLevels;
    for (std::size_t b = reStart; b + kBlock <= reStart + Frames(150); b += kBlock) {
        const auto a = ToneAmplitudes(c.left, b, kBlock, {kDoHz, kReHz}, true);
        doLevels.push_back(a[0]);
        reLevels.push_back(a[1]);
    }
    std::ostringstream track;
    for (std::size_t i = 0; i < doLevels.size(); ++i)
        track << " " << std::lround(doLevels[i]) << "/" << std::lround(reLevels[i]);
    Report("Do/Ré amplitude per 10 ms block:" + track.str());
    // A fade from 7000 over 3999 frames loses about 772 per block. A level above 1000 therefore
    // means that at least 571 frames, some 13 ms, of Do are still to come.
    EXPECT_GT(doLevels.front(), 1000.0) << "Do had already faded when Ré came: not an overlap";
    // The allowance of 20 absorbs small measuring errors between neighbouring blocks; a Do that
    // was started again would rise far more.
    for (std::size_t i = 1; i < doLevels.size(); ++i)
        EXPECT_LE(doLevels[i], doLevels[i - 1] + 20.0) << "Do's level rose again in block " << i;
    EXPECT_LT(doLevels.back(), 20.0) << "Do did not fade out";
    // Ré holds its level. The block in which Do's fade reaches zero is left out: the
    // fade's bend inside it does not fit the straight ramp the measurement assumes.
    std::size_t fadeEnd = 0;
    while (fadeEnd < doLevels.size() && doLevels[fadeEnd] >= 20.0) ++fadeEnd;
    std::size_t checkedBlocks = 0;
    for (std::size_t i = 0; i < reLevels.size(); ++i) {
        // fadeEnd is the first block with Do below 20, so the one before it holds the end of the
        // fade: with fadeEnd 9, block 8 is skipped. Adding to i, instead of subtracting from
        // fadeEnd, avoids unsigned wrap-around when fadeEnd is 0.
        if (i + 1 == fadeEnd) continue;
        EXPECT_NEAR(reLevels[i], kHeldPeak, 0.005 * kHeldPeak)
            << "Ré did not hold its level in block " << i;
        ++checkedBlocks;
    }
    // Guards the exception above: at most one block may go unchecked.
    EXPECT_GE(checkedBlocks, reLevels.size() - 1);
    // By 150 ms after reStart the fade of Do is over. Measured earlier, two tones at once would
    // disturb the frequency reading.
    const double reHz = FrequencyHz(c.left, reStart + Frames(150), releaseRe);
    Report("Ré alone: " + Fixed(reHz, 3) + " Hz");
    EXPECT_NEAR(reHz, kReHz, 0.5);
}

TEST_F(Played, RightButtonReleasedOffTheKeyStillEndsTheNote) {
    // Button 3 is the right one in X, and kBlank is where it is let go, away from the key that was
    // pressed. The note must end all the same.
    const auto la = program().Hold(kLa, 400ms, 3, kBlank);
    ASSERT_TRUE(la);
    const auto [press, release] = *la;
    Capture c;
    ASSERT_NO_FATAL_FAILURE(Finish(&c, 700ms));

    const auto onset = FirstNonZero(c.left, press, c.frames());
    ASSERT_TRUE(onset) << "a right-button press did not start the note";
    EXPECT_NEAR(FrequencyHz(c.left, *onset, release), kLaHz, 0.5);
    const auto last = LastNonZero(c.left, *onset, c.frames());
    ASSERT_TRUE(last);
    Report("right button: silent " + Fixed((c.frames() - *last) * 1000.0 / kRateHz, 0) +
           " ms before the capture ended");
    // 300 ms is more than three times the fade, so a note that missed its release cannot pass as
    // one that is still fading.
    EXPECT_GT(c.frames() - *last, Frames(300)) << "the note was still sounding at the end";
    ASSERT_NO_FATAL_FAILURE(ExpectLinearFade(c.left, *onset, release, c.frames(), "right button"));
}

// Holding Do with the left button, the middle button pressed and let go over Mi: Do holds
// at its full level through both, Mi never sounds, and Do fades only after the left release.
TEST_F(Played, AMiddleClickOnMiWhileDoIsHeldChangesNothing) {
    // Key 4 by the rule of the constants at the top: 440 * 2^((4 + 3) / 12).
    constexpr int kMi = 4;
    constexpr double kMiHz = 659.2551138257398; // 440 * 2^(7/12)
    const std::size_t press = program().Press(KeyCentre(kDo), 1);
    ASSERT_TRUE(program().WaitFor(400ms));
    // Button 2 is the middle one in X. Pressing it takes the pointer to Mi while the left button
    // stays down, so the left release further on happens away from Do as well.
    const std::size_t middleDown = program().Press(KeyCentre(kMi), 2);
    ASSERT_TRUE(program().WaitFor(400ms));
    const std::size_t middleUp = program().Release(2);
    // Half a second is far longer than the 91 ms fade, so if the middle release had ended Do, the
    // loss of level would show before the left release.
    ASSERT_TRUE(program().WaitFor(500ms));
    const std::size_t release = program().Release(1);
    Capture c;
    ASSERT_NO_FATAL_FAILURE(Finish(&c, 500ms));

    const auto onset = FirstNonZero(c.left, press, c.frames());
    ASSERT_TRUE(onset) << "Do never sounded";
    ASSERT_LT(*onset + Frames(100), middleDown);
    // From the onset to the left release Do keeps its peak and its pitch.
    const auto peaks = HalfCyclePeaks(c.left, *onset + Frames(10), release);
    ASSERT_FALSE(peaks.empty());
    // Starting from the nominal level means that the figure can only go down: peaks slightly above
    // 7000 are ignored and dips are kept.
    double lowest = kHeldPeak;
    for (const auto& p : peaks) lowest = std::min(lowest, static_cast<double>(p.level));
    const double hz = FrequencyHz(c.left, *onset, release);
    double miLevel = 0;
    constexpr std::size_t kBlock = 2205; // 50 ms
    // Mi is measured jointly with Do, as Do alone could otherwise leak into Mi's figure. The
    // blocks run from the middle press to the left release, so a short Mi at either middle event
    // would be caught.
    for (std::size_t b = middleDown; b + kBlock <= release; b += kBlock)
        miLevel = std::max(miLevel, ToneAmplitudes(c.left, b, kBlock, {kDoHz, kMiHz})[1]);
    Report("Do held through the middle press and release: lowest half-cycle peak " +
           Fixed(lowest, 0) + ", " + Fixed(hz, 3) + " Hz; Mi's largest amplitude " +
           Fixed(miLevel, 1) + "; middle press and release at " +
           Fixed((middleDown - *onset) * 1000.0 / kRateHz, 0) + " and " +
           Fixed((middleUp - *onset) * 1000.0 / kRateHz, 0) + " ms");
    EXPECT_GT(lowest, 0.99 * kHeldPeak) << "Do's level fell while the left button held it";
    EXPECT_NEAR(hz, kDoHz, 0.5);
    EXPECT_LT(miLevel, 0.01 * kHeldPeak) << "the middle button played Mi";
    ASSERT_NO_FATAL_FAILURE(ExpectLinearFade(c.left, *onset, release, c.frames(), "Do"));
}

TEST_F(Played, EchoRepeatsTheTone500MsLaterAtHalfLevelAndStopsWhenSwitchedOff) {
    // The effect is switched on before the note, so the first part heard already has the level
    // that Echo gives to the dry sound.
    program().Click(EffectBox(kEcho));
    const auto first = program().Hold(kLa, 150ms);
    ASSERT_TRUE(first);
    // Leaves time for the repeats at 500 and 1000 ms to sound in full before Echo is switched off;
    // `off` then ends the range that is searched for them.
    ASSERT_TRUE(program().WaitFor(1700ms));
    const std::size_t off = program().Click(EffectBox(kEcho));
    ASSERT_TRUE(program().WaitFor(800ms));
    const auto again = program().Hold(kLa, 150ms);
    ASSERT_TRUE(again);
    Capture c;
    ASSERT_NO_FATAL_FAILURE(Finish(&c, 900ms));

    // With Echo on: the note, then copies 500 ms apart, each a stretch of sound of its own.
    const auto on = SoundSegments(c.left, first->press, off, Frames(50));
    // A held 150 ms plus the 91 ms fade lasts about 241 ms, which leaves some 259 ms of silence
    // before the next copy. A minimum gap of 50 ms therefore separates the parts without splitting
    // one.
    ASSERT_GE(on.size(), 3u) << "no repeats of the note";
    // The note itself comes out at half level, 3500, the first repeat equals it, and each later
    // repeat halves: the third part is at 1750.
    const double expected[] = {0.5, 0.5, 0.25}; // of the dry level
    for (std::size_t i = 0; i < 3; ++i) {
        // Each part includes its fade, but about 150 of its 241 ms are at full level, so the
        // median still falls on the held level. A mean would come out too low.
        const double level = MedianLevel(HalfCyclePeaks(c.left, on[i].begin, on[i].end));
        const double hz = FrequencyHz(c.left, on[i].begin, on[i].end);
        std::string line = "echo part " + std::to_string(i) + ": level " +
                           Fixed(level / kHeldPeak, 4) + " of 7000, " + Fixed(hz, 2) + " Hz";
        if (i > 0) {
            const double delayMs = (on[i].begin - on[i - 1].begin) * 1000.0 / kRateHz;
            line += ", " + Fixed(delayMs, 3) + " ms after the previous";
            // 0.1 ms is about four frames, so the delay is checked almost to the sample.
            EXPECT_NEAR(delayMs, 500.0, 0.1);
        }
        Report(line);
        EXPECT_NEAR(level / kHeldPeak, expected[i], 0.01) << "part " << i;
        EXPECT_NEAR(hz, kLaHz, 0.5);
    }

    // Echo off: the note alone at its full level, and silence where a copy would be.
    const auto after = SoundSegments(c.left, again->press, c.frames(), Frames(50));
    ASSERT_EQ(after.size(), 1u) << "with Echo off the note still repeats";
    EXPECT_NEAR(Peak(c.left, after[0].begin, after[0].end), kHeldPeak, 1.0);
    // A repeat would start 500 ms after the note began, about 259 ms after it ended. The 700 ms of
    // silence thus proves its absence instead of a capture that stopped too soon.
    EXPECT_GT(c.frames() - after[0].end, Frames(700))
        << "the capture ended before a repeat could show";
    Report("echo off: one stretch, then " +
           Fixed((c.frames() - after[0].end) * 1000.0 / kRateHz, 0) + " ms of silence");
}

TEST_F(Played, Reverb2LeavesATailOfAboutASecond) {
    program().Click(EffectBox(kReverb2));
    const auto la = program().Hold(kLa, 1200ms);
    ASSERT_TRUE(la);
    const std::size_t release = la->release;
    Capture c;
    ASSERT_NO_FATAL_FAILURE(Finish(&c, 2500ms));

    constexpr std::size_t kBlock = 441;
    // While the key is held the reverberated tone holds a steady level.
    const auto held = BlockLevelsDb(c.left, release - Frames(300), release, kBlock);
    // minmax_element returns iterators into `held`, which are dereferenced below; the 300 ms range
    // gives 30 blocks to choose from.
    const auto [quietest, loudest] = std::minmax_element(held.begin(), held.end());
    // After the release: the tail, from the release mark on.
    const auto levels = BlockLevelsDb(c.left, release, c.frames(), kBlock);
    const auto decay = FitDecay(levels, kBlock);
    ASSERT_TRUE(decay);
    // The search starts at the loudest block, since the level need not fall right at the release
    // mark. If no block is 60 dB down, it stops at the end of the capture, and the tail then
    // exceeds the upper limit below.
    std::size_t silentBlock = decay->loudestBlock;
    while (silentBlock < levels.size() && levels[silentBlock] > decay->loudestDb - 60)
        ++silentBlock;
    // Each block of 441 frames is 10 ms, counted from the release mark: block 95 means 950 ms.
    const double tailMs = silentBlock * 10.0;
    Report("reverb 2: held at " + Fixed(*quietest, 1) + " to " + Fixed(*loudest, 1) +
           " dBFS; RT60 " + Fixed(decay->rt60Seconds, 3) + " s (worst residual " +
           Fixed(decay->worstResidualDb, 1) + " dB), 60 dB down " + Fixed(tailMs, 0) +
           " ms after the release mark");
    EXPECT_LT(*loudest - *quietest, 3.0) << "the level did not hold while the key was held";
    EXPECT_GT(*quietest, -30.0) << "hardly any sound while the key was held";
    // About a second: the reverb's time is 1 s at low frequencies; La at 880 Hz also
    // loses some in the loop's damping.
    EXPECT_GT(decay->rt60Seconds, 0.6);
    // The fitted decay time and the measured 60 dB point are checked separately: the first follows
    // the slope, the second would also notice a tail that stops short or lingers.
    EXPECT_LT(decay->rt60Seconds, 1.4);
    EXPECT_GT(tailMs, 600.0);
    EXPECT_LT(tailMs, 1600.0);
}

TEST_F(Played, GargleModulatesTheToneWithA20HzTriangle) {
    program().Click(EffectBox(kGargle));
    // At 20 Hz one modulation period is 50 ms, so this hold spans about 24 of them.
    const auto la = program().Hold(kLa, 1200ms);
    ASSERT_TRUE(la);
    const auto [press, release] = *la;
    Capture c;
    ASSERT_NO_FATAL_FAILURE(Finish(&c, 300ms));

    const auto onset = FirstNonZero(c.left, press, c.frames());
    ASSERT_TRUE(onset);
    ASSERT_LT(*onset + Frames(500), release);
    for (const auto* ch : {&c.left, &c.right}) {
        // Skips the first period after the onset and ends at the release, because the fade would
        // otherwise be read as part of the envelope.
        const auto m = MeasureModulation(*ch, *onset + Frames(50), release);
        ASSERT_TRUE(m) << "no modulation";
        Report(std::string(ch == &c.left ? "left" : "right") + ": modulation " +
               Fixed(m->rateHz, 3) + " Hz, envelope " + Fixed(m->lowest, 0) + " to " +
               Fixed(m->highest, 0) + ", distance from a triangle " +
               Fixed(100 * m->triangleError, 2) + " %");
        EXPECT_NEAR(m->rateHz, 20.0, 0.2);
        // The envelope has to swing from nearly zero, below 350, up to the full level of a plain
        // note within 210. A shallower modulation at the right rate would fail here.
        EXPECT_LT(m->lowest, 0.05 * kHeldPeak);
        EXPECT_NEAR(m->highest, kHeldPeak, 0.03 * kHeldPeak);
        EXPECT_LT(m->triangleError, 0.03);
    }
}

TEST_F(Played, TenPressesOfPlusWhileLaIsHeldShowTenMoreAndTheToneGoesOn) {
    const auto log = program().CopyStartUpLog();
    ASSERT_TRUE(log) << "the log could not be copied";
    const auto startBuffer = BufferFromLog(*log);
    ASSERT_TRUE(startBuffer) << "no \"<n> ms buffer\" line in the log:\n" << *log;
    const auto shown = WaitForLabel(*startBuffer);
    ASSERT_EQ(shown, startBuffer) << "the label does not show the start-up buffer length "
                                  << lastLabelProblem_;

    // One mouse cannot hold a key and click a button: the second press would go to the
    // key that holds the pointer. So "+" takes the focus with one click first, and the
    // ten presses while La is held are made with the space bar on it.
    program().Click(kPlusButton);
    // Waiting for the new value proves that the click was taken before the key is pressed, and
    // sets the count from which the ten presses go on.
    ASSERT_EQ(WaitForLabel(*startBuffer + 1), *startBuffer + 1) << lastLabelProblem_;
    const std::size_t press = program().Press(KeyCentre(kLa));
    ASSERT_TRUE(program().WaitFor(400ms));
    // The space bar reaches "+" only while that button keeps the focus, so pressing La with the
    // mouse must not take it away; otherwise the label would stop short of the expected value.
    const std::size_t presses = program().Keys(std::vector<std::string>(10, "space"), 40);
    // One for the focusing click and ten for the space bar: from 20 ms at start the label must
    // reach 31.
    const int expected = *startBuffer + 11;
    const auto after = WaitForLabel(expected);
    // Once the label shows the last length, every rebuild is done; the tone is measured
    // again from a buffer's length later.
    const std::size_t settled = program().CapturedFrames() + Frames(expected);
    ASSERT_TRUE(program().WaitFor(400ms));
    const std::size_t release = program().Release();
    Capture c;
    ASSERT_NO_FATAL_FAILURE(Finish(&c, 300ms));
    ASSERT_EQ(after, expected) << "the label did not show ten milliseconds more "
                               << lastLabelProblem_;
    Report("label: " + std::to_string(*startBuffer) + " ms at start, " +
           std::to_string(*startBuffer + 1) + " after the focusing click, " +
           std::to_string(*after) + " after ten presses (ink mismatch " +
           Fixed(100 * lastReading_.mismatch, 1) + " %, next best value " +
           Fixed(100 * lastReading_.runnerUpMismatch, 1) + " %)");

    const auto onset = FirstNonZero(c.left, press, c.frames());
    ASSERT_TRUE(onset);
    // This is the longest single run of zeros, not their sum, as a sine may touch zero for a frame
    // by itself. With a 31 ms buffer the limit is 1367 frames.
    const std::size_t gap = LongestZeroRun(c.left, *onset, release);
    Report("longest silence while La was held through eleven rebuilds: " + std::to_string(gap) +
           " frames (" + Fixed(gap * 1000.0 / kRateHz, 2) + " ms), buffer " +
           std::to_string(expected) + " ms");
    EXPECT_LE(gap, Frames(expected)) << "a gap longer than the buffer length";
    EXPECT_NEAR(FrequencyHz(c.left, *onset, presses), kLaHz, 0.5);
    // `settled` is a frame reckoned ahead of the capture, so it has to be checked against the
    // release before the stretch between them is measured.
    ASSERT_LT(settled + Frames(100), release);
    EXPECT_NEAR(FrequencyHz(c.left, settled, release), kLaHz, 0.5)
        << "the tone changed after the rebuilds";
    EXPECT_NEAR(Peak(c.left, settled, release), kHeldPeak, 1.0);
}

TEST_F(Played, F5OnTheLogWritesNothingAndTheLogHoldsTheStartUpLines) {
    const auto size = program().WindowSize();
    ASSERT_TRUE(size);
    EXPECT_EQ(size->first, kWindowWidthPx);
    EXPECT_EQ(size->second, kWindowHeightPx);

    // F5 is sent before the log is copied, so a line written by it would be in the copy and break
    // the exact count of lines below.
    program().Keys({"F5"});
    const auto log = program().CopyStartUpLog();
    Capture c;
    ASSERT_NO_FATAL_FAILURE(Finish(&c));
    ASSERT_TRUE(log) << "the log could not be copied";
    const auto lines = LogLines(*log);
    std::ostringstream shown;
    for (const auto& l : lines) shown << "  [" << l << "]\n";
    Report("log as copied, " + std::to_string(lines.size()) + " lines");
    std::cout << shown.str();

    ASSERT_EQ(lines.size(), 11u) << shown.str();
    // Returns the whole number between prefix and suffix, or -1 when the line has another form:
    // "device minbuf: 10 ms" gives 10, while an empty or signed middle gives -1. Zero thus remains
    // a valid reading.
    const auto number = [](const std::string& line, const std::string& prefix,
                           const std::string& suffix) {
        static const std::regex digits("[0-9]+");
        // The length test comes before the suffix comparison so that the subtraction there cannot
        // wrap below zero and so that prefix and suffix cannot overlap.
        if (line.rfind(prefix, 0) != 0 || line.size() < prefix.size() + suffix.size() ||
            line.compare(line.size() - suffix.size(), suffix.size(), suffix) != 0)
            return -1;
        const std::string middle =
            line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
        return std::regex_match(middle, digits) ? std::stoi(middle) : -1;
    };
    EXPECT_EQ(lines[0], "BASS_GetInfo...");
    EXPECT_EQ(lines[1], "BASS_SetConfig...");
    EXPECT_EQ(lines[2], "BASS_StreamCreate...");
    const int minbuf = number(lines[3], "device minbuf: ", " ms");
    EXPECT_GE(minbuf, 0) << lines[3];
    EXPECT_GE(number(lines[4], "device latency: ", " ms"), 0) << lines[4];
    EXPECT_EQ(lines[5], "ds version: 9 (effects enabled)");
    // The carriage return belongs to the text of this line and of the "Application started." line;
    // the others are compared without one.
    const int buffer = number(lines[6], "", " ms buffer\r");
    EXPECT_GT(buffer, 0) << lines[6];
    EXPECT_EQ(buffer, minbuf + 10) << "the buffer is not the device minimum plus 10 ms";
    EXPECT_EQ(lines[7], "BASS_ChannelPlay...");
    EXPECT_EQ(lines[8], "Application started.\r");
    EXPECT_EQ(lines[9], "----------");
    EXPECT_EQ(lines[10], "output: disk, System audio output device, 44100 Hz");
    Report("minbuf " + std::to_string(minbuf) + " ms, buffer " + std::to_string(buffer) +
           " ms; no line from F5");
}

// --device NAME with the name --list-devices prints: the program plays on that device and
// names it in the log's output line.
TEST(ChosenDevice, PlaysOnTheDeviceNamedAndSaysSo) {
    // This test does not use the Played fixture and sets up its own display and folder. Both are
    // declared before the program and so are destroyed after it.
    std::string why;
    const auto display = VirtualDisplay::Start(&why);
    if (!display) GTEST_SKIP() << "Xvfb cannot start: " << why;
    TempDir dir("device");
    const RunResult listed =
        e2e::Run({BuiltPrograms().klavetta, "--list-devices"}, {{"SDL_AUDIODRIVER", "disk"}});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    // Takes the first device listed. Without a newline, find returns npos and substr keeps the
    // whole output.
    std::string name = listed.out.substr(0, listed.out.find('\n'));
    const std::string mark = " (default)";
    // The mark is part of the listing, not of the name, so it is cut off before the name is passed
    // to --device.
    if (name.size() > mark.size() && name.ends_with(mark)) name.resize(name.size() - mark.size());
    auto program = Program::Start(*display, dir.path(), &why, {"--device", name});
    ASSERT_TRUE(program) << why;
    const auto log = program->CopyStartUpLog();
    ASSERT_TRUE(program->WaitFor(300ms));
    // The program is ended before its capture is loaded, and a failed exit is reported with its
    // error output before the log is examined.
    ASSERT_EQ(program->Terminate(), 0) << program->ErrorOutput();
    ASSERT_TRUE(log);
    const std::string expected = "output: disk, " + name + ", 44100 Hz";
    Report("--device \"" + name + "\": log ends with [" + expected + "]");
    // Including the separator requires the output line to follow it directly; the same words
    // elsewhere in the log would not do.
    EXPECT_NE(log->find("----------\n" + expected), std::string::npos) << *log;
    const auto capture = program->LoadCapture();
    ASSERT_TRUE(capture);
    // No key is pressed here, so the length alone is checked: it shows that the named device was
    // consuming sound, even if silent.
    EXPECT_GT(capture->frames(), Frames(300));
}

} // namespace
} // namespace e2e
