#include "reverb_parts.h"

namespace fx {

void Diffuser::prepare(const std::array<double, 2>& delaysMs, double sampleRate) {
    for (int k = 0; k < 2; ++k) {
        delay_[k] = std::max(1, static_cast<int>(std::lround(delaysMs[k] * 1e-3 * sampleRate)));
        lines_[k].allocate(delay_[k]);
    }
}

void Diffuser::clear() noexcept {
    for (auto& line : lines_) line.clear();
}

void Diffuser::process(float* x, int n, float g) noexcept {
    // Each all-pass reads a whole block back before writing it: its delay is at least n.
    for (int k = 0; k < 2; ++k) {
        lines_[k].readBlock(delay_[k], n, tmp_);
        for (int t = 0; t < n; ++t) {
            const float v = x[t] + g * tmp_[t];
            x[t] = tmp_[t] - g * v;
            tmp_[t] = v;
        }
        lines_[k].writeBlock(tmp_, n);
    }
}

} // namespace fx
