// Gargle: amplitude modulation (ring modulation by a unipolar carrier, as in Zoelzer,
// "DAFX", ch. 3): at its defaults the level follows a 0..1 triangle every 50 ms.
#pragma once

#include "effect.h"
#include "oscillators.h"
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
    void reset() noexcept override { lfo_.reset(); }

private:
    void prepareFor(double sampleRate) override;
    void render(float* interleaved, int frames) noexcept override;

    GargleParams params_;
    Lfo lfo_;
};

} // namespace fx
