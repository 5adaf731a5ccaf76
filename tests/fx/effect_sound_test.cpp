// What each effect does to rendered audio at its defaults, measured in ms, Hz and dB.
#include "audio_probe.h"
#include "chorus.h"
#include "compressor.h"
#include "distortion.h"
#include "echo.h"
#include "flanger.h"
#include "gargle.h"
#include "i3dl2_reverb.h"
#include "param_eq.h"
#include "waves_reverb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>

namespace fxtest {
namespace {

// ---- Chorus and flanger: the swept delay ------------------------------------------------

TEST(Chorus, DelaySweeps14p4To17p6MsAt1p1HzRightAQuarterCycleAhead) {
    fx::Chorus chorus;
    const DelayTrack track = TrackDelay(chorus, 0.5, kRate, 5.0, 40.0, 13.5, 19.0);
    for (const auto* ms : {&track.leftMs, &track.rightMs}) {
        EXPECT_NEAR(*std::min_element(ms->begin(), ms->end()), 14.4, 0.05);
        EXPECT_NEAR(*std::max_element(ms->begin(), ms->end()), 17.6, 0.05);
    }
    const Cycle left = MeasureCycle(track.timeS, track.leftMs);
    const Cycle right = MeasureCycle(track.timeS, track.rightMs);
    ASSERT_GE(left.crossings, 4);
    EXPECT_NEAR(1.0 / left.periodS, 1.1, 0.01);
    EXPECT_NEAR(1.0 / right.periodS, 1.1, 0.01);
    // Right rises through the centre a quarter period before left.
    double lead = std::fmod(left.firstUpS - right.firstUpS + left.periodS, left.periodS);
    EXPECT_NEAR(lead / left.periodS * 360.0, 90.0, 3.0);
}

TEST(Flanger, DelaySweeps0To4MsOver4SBothChannelsAlike) {
    fx::Flanger flanger;
    const DelayTrack track = TrackDelay(flanger, 0.5, kRate, 10.0, 20.0, 0.0, 4.5);
    EXPECT_NEAR(*std::min_element(track.leftMs.begin(), track.leftMs.end()), 0.0, 0.05);
    EXPECT_NEAR(*std::max_element(track.leftMs.begin(), track.leftMs.end()), 4.0, 0.05);
    EXPECT_EQ(track.leftMs, track.rightMs);
    const Cycle cycle = MeasureCycle(track.timeS, track.leftMs);
    ASSERT_GE(cycle.crossings, 2);
    EXPECT_NEAR(cycle.periodS, 4.0, 0.04);
}

TEST(Chorus, FeedbackRepeatsTheWetSignalAtAQuarter) {
    // With the sweep stopped the second pass through the line comes back at 25 %. At
    // 48 kHz the 16 ms delay is a whole 768 frames.
    fx::ChorusParams p;
    p.depthPercent = 0.0f;
    fx::Chorus chorus(p);
    chorus.prepare(48000.0, 2);
    Buffer b = Impulse(0.1, 48000.0);
    Render(chorus, b, 2);
    const std::size_t first = FrameAt(0.016, 48000.0);
    EXPECT_NEAR(b[2 * first], 0.5, 1e-6);
    // Feedback takes one frame more than the delay.
    EXPECT_NEAR(b[2 * (2 * first + 1)], 0.5 * 0.25, 1e-6);
}

// ---- Echo ----------------------------------------------------------------------------------

class EchoAtRate : public ::testing::TestWithParam<double> {};

TEST_P(EchoAtRate, ImpulseRepeatsEvery500MsAtHalfTheLevel) {
    const double rate = GetParam();
    fx::Echo echo;
    echo.prepare(rate, 2);
    Buffer b = Impulse(2.2, rate);
    Render(echo, b, 2);
    // Every sample above -60 dBFS, with its time and level.
    std::vector<std::pair<double, double>> peaks;
    for (std::size_t f = 0; f < Frames(b, 2); ++f) {
        EXPECT_EQ(b[2 * f], b[2 * f + 1]);
        if (std::fabs(b[2 * f]) > 1e-3)
            peaks.emplace_back(static_cast<double>(f) / rate * 1e3, b[2 * f]);
    }
    ASSERT_EQ(peaks.size(), 5u);
    for (std::size_t k = 0; k < peaks.size(); ++k) {
        const double expectMs = 500.0 * static_cast<double>(k);
        const double expectLevel = k == 0 ? 0.5 : 0.5 * std::pow(0.5, static_cast<double>(k - 1));
        EXPECT_NEAR(peaks[k].first, expectMs, 0.05) << "repeat " << k;
        EXPECT_NEAR(ToDb(peaks[k].second), ToDb(expectLevel), 0.05) << "repeat " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, EchoAtRate, ::testing::Values(44100.0, 48000.0));

TEST(Echo, PanDelayAlternatesRepeatsBetweenChannels) {
    fx::EchoParams p;
    p.panDelay = true;
    fx::Echo echo(p);
    echo.prepare(kRate, 2);
    Buffer b = Silence(1.2, kRate);
    b[0] = 1.0f; // left only
    Render(echo, b, 2);
    const std::size_t d = FrameAt(0.5, kRate);
    EXPECT_NEAR(b[2 * d], 0.5, 1e-6); // first repeat on the left
    EXPECT_NEAR(b[2 * d + 1], 0.0, 1e-6);
    EXPECT_NEAR(b[2 * (2 * d) + 1], 0.25, 1e-6); // second on the right
    EXPECT_NEAR(b[2 * (2 * d)], 0.0, 1e-6);
}

// ---- Gargle --------------------------------------------------------------------------------

TEST(Gargle, LevelFollowsA0To1TriangleEvery50Ms) {
    fx::Gargle gargle;
    gargle.prepare(kRate, 2);
    Buffer b = Silence(1.0, kRate);
    std::fill(b.begin(), b.end(), 0.5f);
    Render(gargle, b, 2);
    double worst = 0.0;
    std::vector<double> rises; // times the level passes 0.5 going up
    for (std::size_t f = 0; f < Frames(b, 2); ++f) {
        const double t = static_cast<double>(f) / kRate;
        const double cycle = t / 0.050 - std::floor(t / 0.050);
        const double expected = cycle < 0.5 ? 2.0 * cycle : 2.0 - 2.0 * cycle;
        worst = std::max(worst, std::fabs(b[2 * f] / 0.5 - expected));
        EXPECT_EQ(b[2 * f], b[2 * f + 1]);
        if (f > 0 && b[2 * f - 2] < 0.25f && b[2 * f] >= 0.25f) rises.push_back(t * 1e3);
    }
    EXPECT_LT(worst, 0.002);
    ASSERT_EQ(rises.size(), 20u);
    EXPECT_NEAR((rises.back() - rises.front()) / 19.0, 50.0, 0.05);
}

// ---- Compressor ----------------------------------------------------------------------------

TEST(Compressor, BelowThresholdPassesUnchanged4MsLate) {
    fx::Compressor comp;
    comp.prepare(kRate, 2);
    Buffer b = Silence(0.1, kRate);
    b[0] = b[1] = 0.05f; // -26 dBFS
    Render(comp, b, 2);
    std::size_t at = 0;
    for (std::size_t f = 0; f < Frames(b, 2); ++f) {
        if (std::fabs(b[2 * f]) > std::fabs(b[2 * at])) at = f;
    }
    EXPECT_NEAR(static_cast<double>(at) / kRate * 1e3, 4.0, 0.02);
    EXPECT_FLOAT_EQ(b[2 * at], 0.05f);
    EXPECT_LT(Peak(b, 2, -1, at + 1, Frames(b, 2)), 1e-9);

    // A steady -30 dBFS tone keeps its level.
    fx::Compressor quiet;
    EXPECT_NEAR(SineGainDb(quiet, 1000.0, std::pow(10.0, -30.0 / 20.0), kRate), 0.0, 0.02);
}

TEST(Compressor, FullScaleSineSettlesNearMinus13p3Dbfs) {
    // 20 dB over a -20 dB threshold at 3:1 leaves 6.7 dB over it.
    fx::Compressor comp;
    comp.prepare(kRate, 2);
    Buffer b = Sine(1000.0, 1.0, 1.0, kRate);
    Render(comp, b, 2);
    const std::size_t end = Frames(b, 2);
    EXPECT_NEAR(ToDb(Peak(b, 2, -1, end - FrameAt(0.2, kRate), end)), -13.3, 0.5);
}

TEST(Compressor, GainRecoversOverTheReleaseAfterALoudPassage) {
    fx::Compressor comp;
    comp.prepare(kRate, 2);
    const double quiet = std::pow(10.0, -30.0 / 20.0);
    Buffer loud = Sine(1000.0, 1.0, 1.0, kRate);
    Render(comp, loud, 2);
    Buffer after = Sine(1000.0, quiet, 1.5, kRate);
    Render(comp, after, 2);
    // 50 ms into the quiet part the gain is still well down; from 1 s on it is back to unity.
    const std::size_t early = FrameAt(0.05, kRate);
    EXPECT_LT(ToDb(ToneAmplitude(after, 2, 0, 1000.0, kRate, early, early + 441) / quiet), -6.0);
    const std::size_t late = FrameAt(1.0, kRate);
    EXPECT_NEAR(ToDb(ToneAmplitude(after, 2, 0, 1000.0, kRate, late, Frames(after, 2)) / quiet),
                0.0, 0.1);
}

// ---- Distortion ----------------------------------------------------------------------------

TEST(Distortion, LoudToneComesOutNearTheOutputGain) {
    fx::Distortion dist;
    dist.prepare(kRate, 2);
    Buffer b = Sine(2400.0, 1.0, 0.5, kRate);
    Render(dist, b, 2);
    const std::size_t end = Frames(b, 2);
    EXPECT_NEAR(ToDb(Rms(b, 2, -1, end - FrameAt(0.2, kRate), end)), -18.0, 1.5);
}

TEST(Distortion, LevelIsNotProportionalToTheInput) {
    // 20 dB more input gives far less than 20 dB more output.
    fx::Distortion a, b;
    const double loudOutDb = SineGainDb(a, 2400.0, 1.0, kRate) + 0.0;
    const double softOutDb = SineGainDb(b, 2400.0, 0.1, kRate) - 20.0;
    EXPECT_LT(loudOutDb - softOutDb, 6.0);
}

TEST(Distortion, AddsHarmonicsToALoudToneAndNoneToAFaintOne) {
    auto thirdOverFirst = [](double amplitude) {
        fx::Distortion dist;
        dist.prepare(kRate, 2);
        Buffer b = Sine(800.0, amplitude, 0.5, kRate);
        Render(dist, b, 2);
        const std::size_t end = Frames(b, 2), begin = end - FrameAt(0.2, kRate);
        return ToDb(ToneAmplitude(b, 2, 0, 2400.0, kRate, begin, end) /
                    ToneAmplitude(b, 2, 0, 800.0, kRate, begin, end));
    };
    EXPECT_GT(thirdOverFirst(1.0), -20.0);
    EXPECT_LT(thirdOverFirst(0.001), -60.0);
}

TEST(Distortion, AliasesOfA3kHzToneStayFarBelowIt) {
    // The shaper's harmonics above the audio band must not fold back: what lies off the
    // tone's harmonics, relative to the tone (it was -43 dB at -6 dBFS, -30 dB at 0 dBFS).
    struct Case {
        double inputDbfs;
        double maxOffHarmonicDb;
    };
    constexpr Case kCases[] = {{-12.0, -60.0}, {-6.0, -60.0}, {0.0, -45.0}};
    for (const Case& c : kCases) {
        fx::Distortion dist;
        dist.prepare(kRate, 2);
        Buffer b = Sine(3000.0, std::pow(10.0, c.inputDbfs / 20.0), 1.0, kRate);
        Render(dist, b, 2);
        // 147 frames hold exactly 10 periods of 3 kHz at 44.1 kHz; skip the first 0.33 s.
        const std::size_t begin = 100 * 147, end = begin + 200 * 147;
        const double left = OffHarmonicDb(b, 2, 0, 3000.0, kRate, begin, end);
        EXPECT_LT(left, c.maxOffHarmonicDb) << c.inputDbfs << " dBFS";
        std::cout << "3 kHz at " << c.inputDbfs << " dBFS: off-harmonic " << left << " dB\n";
    }
}

TEST(Distortion, BandPassCentresOn2400Hz) {
    auto faint = [](double hz) {
        fx::Distortion dist;
        return SineGainDb(dist, hz, 0.001, kRate);
    };
    const double centre = faint(2400.0);
    EXPECT_GT(centre, std::max(faint(1200.0), faint(4800.0)));
    EXPECT_LT(faint(300.0), centre - 12.0);
    EXPECT_LT(faint(12000.0), centre - 12.0);
}

// ---- Parametric EQ -------------------------------------------------------------------------

TEST(ParamEq, AtZeroDbOutputEqualsInputWithinOneLsb) {
    fx::ParamEq eq;
    eq.prepare(kRate, 2);
    const Buffer in = Noise(0.99, 2.0, kRate);
    Buffer out = in;
    Render(eq, out, 2);
    double worst = 0.0;
    for (std::size_t i = 0; i < in.size(); ++i)
        worst = std::max(worst, std::fabs(double{out[i]} - in[i]));
    EXPECT_LE(worst, 1.0 / 32768.0);
}

TEST(ParamEq, Plus6DbPeaksAt8kHzWithHalfGainAtTheOctaveEdges) {
    fx::ParamEqParams p;
    p.gainDb = 6.0f;
    auto gain = [&](double hz) {
        fx::ParamEq eq(p);
        return SineGainDb(eq, hz, 0.25, kRate);
    };
    EXPECT_NEAR(gain(8000.0), 6.0, 0.05);
    // The bilinear transform squeezes the upper edge toward the Nyquist frequency a little.
    EXPECT_NEAR(gain(8000.0 / std::sqrt(2.0)), 3.0, 0.2);
    EXPECT_NEAR(gain(8000.0 * std::sqrt(2.0)), 3.0, 0.5);
    EXPECT_NEAR(gain(300.0), 0.0, 0.1);
}

// ---- I3DL2 reverb --------------------------------------------------------------------------

TEST(I3dl2Reverb, SilentFor7MsThenReflectionsNoDryPath) {
    fx::I3dl2Reverb reverb;
    reverb.prepare(kRate, 2);
    Buffer b = Impulse(0.05, kRate);
    Render(reverb, b, 2);
    std::size_t first = 0;
    while (first < Frames(b, 2) && b[2 * first] == 0.0f && b[2 * first + 1] == 0.0f) ++first;
    EXPECT_NEAR(static_cast<double>(first) / kRate * 1e3, 7.0, 0.03);
    EXPECT_GT(Peak(b, 2, -1, first, first + 1), 1e-3);
}

TEST(I3dl2Reverb, LateTailStartsAt18Ms) {
    // With the reflections turned all the way down only the late network remains.
    fx::I3dl2ReverbParams p;
    p.reflectionsMb = -10000.0f;
    fx::I3dl2Reverb reverb(p);
    reverb.prepare(kRate, 2);
    Buffer b = Impulse(0.1, kRate);
    Render(reverb, b, 2);
    const double tail = Peak(b, 2, -1, FrameAt(0.018, kRate), FrameAt(0.1, kRate));
    ASSERT_GT(tail, 1e-3);
    std::size_t onset = 0;
    while (Peak(b, 2, -1, onset, onset + 1) < 1e-3 * tail) ++onset;
    EXPECT_NEAR(static_cast<double>(onset) / kRate * 1e3, 18.0, 0.1);
}

TEST(I3dl2Reverb, DecaysIn1p49SAtLowFrequenciesAnd1p24SAt5kHz) {
    fx::I3dl2Reverb reverb;
    reverb.prepare(kRate, 2);
    Buffer b = Impulse(5.0, kRate);
    Render(reverb, b, 2);
    const double low = Rt60(b, kRate, 250.0);
    const double high = Rt60(b, kRate, 5000.0);
    EXPECT_NEAR(low, 1.49, 0.1);
    EXPECT_NEAR(high, 1.24, 0.1);
    EXPECT_LT(high, low - 0.1);
}

// ---- Waves reverb --------------------------------------------------------------------------

TEST(WavesReverb, FullyWetRings1SFrom125HzTo1kHzAndHighsGoneAtOnce) {
    fx::WavesReverb reverb;
    reverb.prepare(kRate, 2);
    Buffer b = Impulse(3.0, kRate);
    Render(reverb, b, 2);
    // No dry impulse: nothing comes out before the reverb's first pass.
    EXPECT_EQ(Peak(b, 2, -1, 0, FrameAt(0.02, kRate)), 0.0);
    EXPECT_GT(Peak(b, 2, -1, FrameAt(0.02, kRate), FrameAt(0.1, kRate)), 1e-3);
    for (double hz : {125.0, 250.0, 500.0, 1000.0}) {
        EXPECT_NEAR(Rt60(b, kRate, hz), 1.0, 0.15) << hz << " Hz octave";
    }
    // The high-frequency ratio of 0.001: gone within a few passes of the lines.
    EXPECT_LT(Rt60(b, kRate, 8000.0), 0.1);
}

TEST(WavesReverb, An880HzToneFalls60DbInAboutASecondAfterItStops) {
    // La, held for 2 s and let go; a line fitted to the 10 ms levels from -5 to -45 dB
    // below the held level.
    fx::WavesReverb reverb;
    reverb.prepare(kRate, 2);
    Buffer b = Sine(880.0, 0.5, 2.0, kRate);
    const Buffer after = Silence(1.5, kRate);
    b.insert(b.end(), after.begin(), after.end());
    Render(reverb, b, 2);
    const std::size_t stop = FrameAt(2.0, kRate), block = 441;
    const double held = Rms(b, 2, -1, stop - FrameAt(0.5, kRate), stop);
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    int n = 0;
    for (std::size_t f = stop; f + block <= Frames(b, 2); f += block) {
        const double db = ToDb(Rms(b, 2, -1, f, f + block) / held);
        if (db > -5.0) continue;
        if (db < -45.0) break;
        const double t = static_cast<double>(f - stop) / kRate;
        sx += t;
        sy += db;
        sxx += t * t;
        sxy += t * db;
        ++n;
    }
    ASSERT_GT(n, 10);
    const double dbPerSecond = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    EXPECT_NEAR(-60.0 / dbPerSecond, 1.0, 0.15);
}

} // namespace
} // namespace fxtest
