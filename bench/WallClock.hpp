#pragma once

// How the benchmarks that time rounds themselves read the clock and sum up the rounds.

#include <algorithm>
#include <chrono>
#include <vector>

namespace quillo::bench {

using Clock = std::chrono::steady_clock;

inline double seconds(Clock::duration elapsed) {
    return std::chrono::duration<double>(elapsed).count();
}

// The middle round (the upper one of an even count), or 0 without rounds.
inline double median(std::vector<double> values) {
    if (values.empty()) {
        return 0.0;
    }
    std::ranges::sort(values);
    return values[values.size() / 2];
}

} // namespace quillo::bench
