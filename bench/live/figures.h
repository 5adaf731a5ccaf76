// What the live benchmarks share: the median, least and most of a run of timings, as they
// print them, and whether a tool they drive is installed.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace live {

// True when an executable of that name is in one of PATH's folders.
inline bool OnPath(const std::string& tool) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (std::size_t from = 0; from <= dirs.size();) {
        const std::size_t to = std::min(dirs.find(':', from), dirs.size());
        if (::access((dirs.substr(from, to - from) + "/" + tool).c_str(), X_OK) == 0) return true;
        from = to + 1;
    }
    return false;
}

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
