/*
 * Turns fp32 vectors into int8 with one scale per vector. largestMagnitude finds the largest
 * absolute value, int8ScaleFor maps it to 127, and quantiseInt8 multiplies by that scale's
 * inverse, clamps to ±127 and rounds to nearest even.
 */
#include "ml/Kernels/Quantise.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

// The helpers take 64-byte vectors by value and are always inlined (see MatrixVector.cpp).
#pragma GCC diagnostic ignored "-Wpsabi"

namespace quillo::ml {
namespace {

using Lane = float __attribute__((vector_size(64)));
using IntLane = std::int32_t __attribute__((vector_size(64)));
using ByteLane = std::int8_t __attribute__((vector_size(16)));

// Round to nearest even by adding and taking away 1.5 * 2^23, exact for |v| < 2^22: what
// nearbyint does, but inline and branch-free, so it vectorises.
constexpr float kRounder = 12582912.0f;

[[gnu::always_inline]] inline float quantiseOne(float x, float inverse) noexcept {
    float v = x * inverse;
    // NaN is the only value unequal to itself, so it becomes 0. Clamping next keeps |v| at most
    // 127, well inside the rounder's exact range.
    v = v == v ? v : 0.0f;
    v = std::min(std::max(v, -127.0f), 127.0f);
    return (v + kRounder) - kRounder;
}

} // namespace

__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) float
largestMagnitude(const float* x, std::size_t count) noexcept {
    Lane best{};
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        Lane v;
        std::memcpy(&v, x + i, sizeof v);
        v = v < 0.0f ? -v : v;
        best = v > best ? v : best; // NaN compares false and is passed over
    }
    // Starting from 0 means an empty or all-NaN input returns 0.
    float largest = 0.0f;
    for (int k = 0; k < 16; ++k) {
        largest = std::max(largest, best[k]);
    }
    for (; i < count; ++i) {
        const float v = std::abs(x[i]);
        largest = v > largest ? v : largest;
    }
    return largest;
}

__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) void
quantiseInt8(const float* x, std::size_t count, float inverseScale, std::int8_t* out) noexcept {
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        Lane v;
        std::memcpy(&v, x + i, sizeof v);
        v *= inverseScale;
        v = v == v ? v : 0.0f;
        v = v < -127.0f ? -127.0f : v;
        v = v > 127.0f ? 127.0f : v;
        v = (v + kRounder) - kRounder;
        // v is already a whole number in [-127, 127], so converting to int32 and narrowing to
        // bytes are both exact.
        const auto bytes = __builtin_convertvector(__builtin_convertvector(v, IntLane), ByteLane);
        std::memcpy(out + i, &bytes, sizeof bytes);
    }
    for (; i < count; ++i) {
        out[i] =
            static_cast<std::int8_t>(static_cast<std::int32_t>(quantiseOne(x[i], inverseScale)));
    }
}

float int8ScaleFor(float largest) noexcept {
    // Zero, infinite or NaN input falls back to scale 1. For example, a largest of 254 gives scale
    // 2, so 254 quantises to 127.
    return largest > 0.0f && std::isfinite(largest) ? largest / 127.0f : 1.0f;
}

float int8Scale(const float* x, std::size_t count) noexcept {
    return int8ScaleFor(largestMagnitude(x, count));
}

} // namespace quillo::ml
