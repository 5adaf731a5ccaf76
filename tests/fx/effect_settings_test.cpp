// Every setting at either end of its range still gives finite output at low and high rates,
// and a setting beyond its range sounds exactly as at the end it passed.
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

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>

namespace fxtest {
namespace {

// Where each ranged setting goes: to an end of its range, or that far again beyond it.
enum class Where { Low, High, BelowLow, AboveHigh };

using Factory = std::function<std::unique_ptr<fx::Effect>(Where)>;

struct Extremes {
    const char* name;
    Factory make;
};

void PrintTo(const Extremes& e, std::ostream* os) {
    *os << e.name;
}

bool IsHigh(Where w) {
    return w == Where::High || w == Where::AboveHigh;
}

// Every field in the effect's range table set as where says; choose sets the settings that
// are choices rather than numbers, given whether the numbers went high.
template <typename Effect, typename Params>
Factory Ends(void (*choose)(Params&, bool high) = nullptr) {
    return [choose](Where where) -> std::unique_ptr<fx::Effect> {
        Params p;
        for (const auto& r : Params::kRanges) {
            const float span = r.max - r.min;
            switch (where) {
            case Where::Low:
                p.*r.field = r.min;
                break;
            case Where::High:
                p.*r.field = r.max;
                break;
            case Where::BelowLow:
                p.*r.field = r.min - span;
                break;
            case Where::AboveHigh:
                p.*r.field = r.max + span;
                break;
            }
        }
        if (choose) choose(p, IsHigh(where));
        return std::make_unique<Effect>(p);
    };
}

const Extremes kExtremes[] = {
    {"Chorus", Ends<fx::Chorus, fx::ChorusParams>([](fx::ChorusParams& p, bool high) {
         p.waveform = high ? fx::Waveform::Triangle : fx::Waveform::Sine;
     })},
    {"Compressor", Ends<fx::Compressor, fx::CompressorParams>()},
    {"Distortion", Ends<fx::Distortion, fx::DistortionParams>()},
    {"Echo",
     Ends<fx::Echo, fx::EchoParams>([](fx::EchoParams& p, bool high) { p.panDelay = high; })},
    {"Flanger", Ends<fx::Flanger, fx::FlangerParams>([](fx::FlangerParams& p, bool high) {
         p.waveform = high ? fx::Waveform::Triangle : fx::Waveform::Sine;
     })},
    {"Gargle", Ends<fx::Gargle, fx::GargleParams>([](fx::GargleParams& p, bool high) {
         p.waveShape = high ? fx::GargleShape::Square : fx::GargleShape::Triangle;
     })},
    {"I3dl2Reverb", Ends<fx::I3dl2Reverb, fx::I3dl2ReverbParams>()},
    {"ParamEq", Ends<fx::ParamEq, fx::ParamEqParams>()},
    {"WavesReverb", Ends<fx::WavesReverb, fx::WavesReverbParams>()},
};

class AtExtremes : public ::testing::TestWithParam<Extremes> {};

TEST_P(AtExtremes, OutputStaysFinite) {
    for (Where where : {Where::Low, Where::High}) {
        for (double rate : {8000.0, 44100.0, 192000.0}) {
            auto effect = GetParam().make(where);
            effect->prepare(rate, 2);
            Buffer b = Noise(1.0, 1.0, rate, 2, 11);
            Render(*effect, b, 2);
            std::size_t bad = 0;
            for (float v : b) bad += !std::isfinite(v);
            EXPECT_EQ(bad, 0u) << (IsHigh(where) ? "high" : "low") << " ends at " << rate << " Hz";
        }
    }
}

TEST_P(AtExtremes, BeyondTheRangeSoundsAsAtItsEnd) {
    // A delay past the longest the lines hold, a negative time or an unbounded gain would
    // change the sound or break it; held to the end it sounds the same to the bit.
    for (auto [beyond, end] :
         {std::pair{Where::BelowLow, Where::Low}, std::pair{Where::AboveHigh, Where::High}}) {
        for (double rate : {8000.0, 48000.0}) {
            auto outside = GetParam().make(beyond);
            auto atEnd = GetParam().make(end);
            outside->prepare(rate, 2);
            atEnd->prepare(rate, 2);
            Buffer a = Noise(0.9, 0.5, rate, 2, 5);
            Buffer b = a;
            Render(*outside, a, 2);
            Render(*atEnd, b, 2);
            EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0)
                << (IsHigh(end) ? "above the high" : "below the low") << " ends at " << rate
                << " Hz";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Nine, AtExtremes, ::testing::ValuesIn(kExtremes),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace fxtest
