// Median, least and most of a run of timings, as the live benchmarks print them.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace live {

struct Figures {
    double median = 0, min = 0, max = 0;
    bool empty = true;
};

inline Figures Summarise(std::vector<double> v) {
    Figures f;
    if (v.empty()) return f;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    f.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    f.min = v.front();
    f.max = v.back();
    f.empty = false;
    return f;
}

// "X ms (min..max)"
inline std::string Describe(const Figures& f) {
    char text[96];
    std::snprintf(text, sizeof text, "%.1f ms (%.1f..%.1f)", f.median, f.min, f.max);
    return text;
}

} // namespace live
