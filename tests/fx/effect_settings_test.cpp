// Every parameter at the ends of its range still gives finite output at low and high rates.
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
#include <functional>
#include <memory>

namespace fxtest {
namespace {

using Factory = std::function<std::unique_ptr<fx::Effect>(bool high)>;

struct Extremes {
    const char* name;
    Factory make; // every parameter at its low (false) or high (true) end
};

void PrintTo(const Extremes& e, std::ostream* os) {
    *os << e.name;
}

const Extremes kExtremes[] = {
    {"Chorus",
     [](bool high) {
         return std::make_unique<fx::Chorus>(
             high ? fx::ChorusParams{100, 100, 99, 10, fx::Waveform::Triangle, 20, 180}
                  : fx::ChorusParams{0, 0, -99, 0, fx::Waveform::Sine, 0, -180});
     }},
    {"Compressor",
     [](bool high) {
         return std::make_unique<fx::Compressor>(
             high ? fx::CompressorParams{60, 500, 3000, 0, 100, 4}
                  : fx::CompressorParams{-60, 0.01f, 50, -60, 1, 0});
     }},
    {"Distortion",
     [](bool high) {
         return std::make_unique<fx::Distortion>(
             high ? fx::DistortionParams{0, 100, 8000, 8000, 8000}
                  : fx::DistortionParams{-60, 0, 100, 100, 100});
     }},
    {"Echo",
     [](bool high) {
         return std::make_unique<fx::Echo>(high ? fx::EchoParams{100, 100, 2000, 2000, true}
                                                : fx::EchoParams{0, 0, 1, 1, false});
     }},
    {"Flanger",
     [](bool high) {
         return std::make_unique<fx::Flanger>(
             high ? fx::FlangerParams{100, 100, 99, 10, fx::Waveform::Triangle, 4, 180}
                  : fx::FlangerParams{0, 0, -99, 0, fx::Waveform::Sine, 0, -180});
     }},
    {"Gargle",
     [](bool high) {
         return std::make_unique<fx::Gargle>(high ? fx::GargleParams{1000, fx::GargleShape::Square}
                                                  : fx::GargleParams{1, fx::GargleShape::Triangle});
     }},
    {"I3dl2Reverb",
     [](bool high) {
         return std::make_unique<fx::I3dl2Reverb>(
             high ? fx::I3dl2ReverbParams{0, 0, 10, 20, 2, 1000, 0.3f, 2000, 0.1f, 100, 100, 20000}
                  : fx::I3dl2ReverbParams{-10000, -10000, 0, 0.1f, 0.1f, -10000, 0, -10000, 0, 0, 0,
                                          20});
     }},
    {"ParamEq",
     [](bool high) {
         return std::make_unique<fx::ParamEq>(high ? fx::ParamEqParams{16000, 36, 15}
                                                   : fx::ParamEqParams{80, 1, -15});
     }},
    {"WavesReverb",
     [](bool high) {
         return std::make_unique<fx::WavesReverb>(
             high ? fx::WavesReverbParams{0, 0, 3000, 0.999f}
                  : fx::WavesReverbParams{-96, -96, 0.001f, 0.001f});
     }},
};

class AtExtremes : public ::testing::TestWithParam<Extremes> {};

TEST_P(AtExtremes, OutputStaysFinite) {
    for (bool high : {false, true}) {
        for (double rate : {8000.0, 44100.0, 192000.0}) {
            auto effect = GetParam().make(high);
            effect->prepare(rate, 2);
            Buffer b = Noise(1.0, 1.0, rate, 2, 11);
            Render(*effect, b, 2);
            std::size_t bad = 0;
            for (float v : b) bad += !std::isfinite(v);
            EXPECT_EQ(bad, 0u) << (high ? "high" : "low") << " ends at " << rate << " Hz";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Nine, AtExtremes, ::testing::ValuesIn(kExtremes),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace fxtest
