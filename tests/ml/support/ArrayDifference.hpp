#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

namespace quillo::ml::testing {

// Largest absolute difference of two equally long sequences; NaN, or a length mismatch,
// counts as infinitely different.
inline float maxAbsDifference(std::span<const float> a, std::span<const float> b) {
    if (a.size() != b.size()) {
        return INFINITY;
    }
    float worst = 0.0f;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const float difference = std::abs(a[i] - b[i]);
        if (!(difference <= worst)) {
            worst = difference;
        }
    }
    return worst;
}

// Frames [0, count) of a [rows, frames] row-major array.
inline std::vector<float> leadingFrames(const std::vector<float>& array, std::int64_t rows,
                                        std::int64_t frames, std::int64_t count) {
    std::vector<float> result;
    for (std::int64_t r = 0; r < rows; ++r) {
        const auto row = array.begin() + r * frames;
        result.insert(result.end(), row, row + count);
    }
    return result;
}

} // namespace quillo::ml::testing
