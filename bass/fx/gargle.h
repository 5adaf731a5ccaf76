// Gargle: amplitude modulation (ring modulation by a unipolar carrier, as in Zoelzer,
// "DAFX", ch. 3): at its defaults the level follows a 0..1 triangle every 50 ms.
#pragma once

#include "dsp.h"
#include "effect.h"
#include "range.h"

#include <array>

namespace fx {

enum class GargleShape { Triangle, Square };

struct GargleParams {
    float rateHz = kRateHz.init;
    GargleShape waveShape = GargleShape::Triangle;

    // {field, min, max, default}.
    static constexpr Range<GargleParams> kRateHz{&GargleParams::rateHz, 1, 1000, 20};
    static constexpr std::array kRanges{kRateHz};
};

class Gargle final : public Effect {
public:
    explicit Gargle(const GargleParams& params = {}) : params_(params) {}
    void prepare(double sampleRate, int channels) override;
    void reset() noexcept override { lfo_.reset(); }
    void process(float* interleaved, int frames) noexcept override;

private:
    GargleParams params_;
    int channels_ = 2;
    Lfo lfo_;
};

} // namespace fx
