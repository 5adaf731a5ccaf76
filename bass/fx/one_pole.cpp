#include "one_pole.h"

#include <algorithm>
#include <cmath>

namespace fx {

double DampingPole(double gainAtOmega, double omega) noexcept {
    // |(1 - b) / (1 - b e^-jw)|^2 = r^2 is a quadratic in b; take the root inside (0, 1).
    const double r2 = std::clamp(gainAtOmega * gainAtOmega, 1e-12, 1.0);
    if (r2 >= 1.0 - 1e-12) return 0.0;
    const double c = std::cos(omega);
    const double p = 1.0 - r2 * c;
    const double q = 1.0 - r2;
    const double b = (p - std::sqrt(std::max(p * p - q * q, 0.0))) / q;
    return std::clamp(b, 0.0, 0.999999);
}

} // namespace fx
