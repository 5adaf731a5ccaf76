// The range and default of one setting of an effect, tied to its field. Each effect's
// parameter struct holds one per numeric field and lists them in kRanges: prepare() clamps
// with them and sizes its delay lines from their maxima, and tests set every field to
// either end of its range.
#pragma once

#include <algorithm>
#include <stdexcept>

namespace fx {

template <typename Params> struct Range {
    float Params::*field;
    float min;
    float max;
    float init; // the documented default

    constexpr Range(float Params::*f, float lo, float hi, float def)
        : field(f), min(lo), max(hi), init(def) {
        // Evaluated at compile time for the tables, so a default outside its range does
        // not build.
        if (!(lo <= def && def <= hi)) throw std::logic_error("default outside its range");
    }

    // The field's value in p, held within the range.
    constexpr float of(const Params& p) const noexcept { return std::clamp(p.*field, min, max); }
};

} // namespace fx
