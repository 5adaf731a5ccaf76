/*
 * Fits a steady rate to callback stamps and reports the largest lead over it.
 */
#include "latency.h"

#include <algorithm>

namespace bass {

double EstimateBacklogFrames(const std::vector<CallbackStamp>& stamps) {
    const int n = static_cast<int>(stamps.size());
    if (n < 8) return -1;
    const double t0 = stamps[0].seconds;
    // At least 1, since n is 8 or more; 60 stamps give spans of 10 and up to 50 slopes.
    const int span = n / 6;
    std::vector<double> slopes;
    for (int i = 0; i + span < n; ++i) {
        const double dt = stamps[i + span].seconds - stamps[i].seconds;
        if (dt > 0) {
            slopes.push_back((static_cast<double>(stamps[i + span].frames) -
                              static_cast<double>(stamps[i].frames)) /
                             dt);
        }
    }
    if (slopes.empty()) return -1;
    std::nth_element(slopes.begin(), slopes.begin() + slopes.size() / 2, slopes.end());
    const double rateHz = slopes[slopes.size() / 2];
    // At 48000 Hz, 1480 frames taken 0.01 s after the first stamp are 1000 beyond the 480 due.
    double backlog = 0;
    for (const CallbackStamp& s : stamps) {
        backlog = std::max(backlog, static_cast<double>(s.frames) - rateHz * (s.seconds - t0));
    }
    return backlog;
}

} // namespace bass
