#pragma once

#include <bit>
#include <cstdint>

namespace quillo::ml {

// IEEE 754 half precision <-> single precision, round to nearest even, for Float16 arrays.
inline float halfToFloat(std::uint16_t half) noexcept {
    const std::uint32_t sign = static_cast<std::uint32_t>(half & 0x8000u) << 16;
    const std::uint32_t exponent = (half >> 10) & 0x1Fu;
    std::uint32_t mantissa = half & 0x3FFu;
    if (exponent == 0x1F) { // infinity or NaN
        return std::bit_cast<float>(sign | 0x7F800000u | (mantissa << 13));
    }
    if (exponent != 0) {
        return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
    }
    if (mantissa == 0) {
        return std::bit_cast<float>(sign);
    }
    // Subnormal: value = mantissa * 2^-24.
    const float magnitude = static_cast<float>(mantissa) * 5.9604644775390625e-8f;
    return sign != 0 ? -magnitude : magnitude;
}

inline std::uint16_t floatToHalf(float value) noexcept {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
    const std::uint32_t absBits = bits & 0x7FFFFFFFu;
    if (absBits >= 0x7F800000u) { // infinity or NaN (keep NaN quiet)
        return static_cast<std::uint16_t>(sign | 0x7C00u | (absBits > 0x7F800000u ? 0x200u : 0u));
    }
    if (absBits >= 0x477FF000u) { // rounds to beyond the largest half: infinity
        return static_cast<std::uint16_t>(sign | 0x7C00u);
    }
    if (absBits < 0x38800000u) { // below the smallest normal half: subnormal or zero
        const float magnitude = std::bit_cast<float>(absBits);
        // Adding 0.5 makes the FPU round the mantissa at the half-subnormal position.
        const std::uint32_t rounded = std::bit_cast<std::uint32_t>(magnitude + 0.5f) - 0x3F000000u;
        return static_cast<std::uint16_t>(sign | rounded);
    }
    const std::uint32_t mantissaOdd = (absBits >> 13) & 1u;
    const std::uint32_t rebiased =
        absBits + 0xC8000FFFu + mantissaOdd; // -112 << 23, round half even
    return static_cast<std::uint16_t>(sign | (rebiased >> 13));
}

} // namespace quillo::ml
