#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quillo::ml {

// int8 matrix products for CPUs with AVX2 but without VNNI or AMX. Their only byte
// multiply-add (vpmaddubsw) adds pairs of products in 16 bits and saturates on full-range
// values, so here both operands are widened to 16 bits and multiplied with vpmaddwd, whose pairs
// add in 32 bits: every sum is exact, so the results are those of the VNNI kernels.
//
// The weights, [n][k] row-major as NeMo keeps a linear layer's, are laid out in panels of
// kInt8PanelWidth outputs: panel p holds, for each pair of inputs (2j, 2j + 1), the 16 outputs'
// two weights side by side ([n / 16][k / 2][16][2]), k rounded up to even and n to whole panels
// with zeros. One panel is read start to end for every block of input rows.
inline constexpr std::size_t kInt8PanelWidth = 16;

struct Int8Panels {
    const std::int8_t* data;
    std::size_t k; // inputs (unpadded)
    std::size_t n; // outputs (unpadded)
};

// Inputs, outputs rounded up as the panels store them.
constexpr std::size_t int8PanelDepth(std::size_t k) noexcept {
    return (k + 1) / 2 * 2;
}
constexpr std::size_t int8PanelOutputs(std::size_t n) noexcept {
    return (n + kInt8PanelWidth - 1) / kInt8PanelWidth * kInt8PanelWidth;
}
constexpr std::size_t int8PanelBytes(std::size_t k, std::size_t n) noexcept {
    return int8PanelDepth(k) * int8PanelOutputs(n);
}

// Lays out row-major [n][k] weights as panels; `out` holds int8PanelBytes(k, n).
void packInt8Panels(std::span<const std::int8_t> rowMajor, std::size_t k, std::size_t n,
                    std::span<std::int8_t> out) noexcept;

// Whether this CPU runs the kernel (AVX2).
bool int8PanelsRunHere() noexcept;

// y[m][j] = scales[j] * sum over i of x[m][i] * w[j][i] + bias[j] (bias may be null), added to
// what y holds when `accumulate`; x is int8 [rows][k] row-major, y fp32 [rows][n]. `widened` is
// room for rows * int8PanelDepth(k) 16-bit values (the input widened once). The panels are
// shared out across the OpenMP threads.
struct Int8PanelProduct {
    const std::int8_t* x;
    std::size_t rows;
    const float* scales;
    const float* bias;
    bool accumulate;
    float* y;
};
void multiplyInt8Panels(const Int8Panels& w, const Int8PanelProduct& product,
                        std::span<std::int16_t> widened) noexcept;

} // namespace quillo::ml
