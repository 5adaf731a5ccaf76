/*
 * Turns an effect number into a newly allocated, default-constructed effect that the caller owns.
 */
#include "chorus.h"
#include "compressor.h"
#include "distortion.h"
#include "echo.h"
#include "effect.h"
#include "flanger.h"
#include "gargle.h"
#include "i3dl2_reverb.h"
#include "param_eq.h"
#include "waves_reverb.h"

namespace fx {

std::unique_ptr<Effect> MakeEffect(unsigned type) {
    // The case numbers are what callers pass in, so renumbering them would change which effect an
    // existing number creates.
    switch (type) {
    case 0:
        return std::make_unique<Chorus>();
    case 1:
        return std::make_unique<Compressor>();
    case 2:
        return std::make_unique<Distortion>();
    case 3:
        return std::make_unique<Echo>();
    case 4:
        return std::make_unique<Flanger>();
    case 5:
        return std::make_unique<Gargle>();
    case 6:
        return std::make_unique<I3dl2Reverb>();
    case 7:
        return std::make_unique<ParamEq>();
    case 8:
        return std::make_unique<WavesReverb>();
    default:
        // A number above 8 yields null rather than an exception.
        return nullptr;
    }
}

} // namespace fx
