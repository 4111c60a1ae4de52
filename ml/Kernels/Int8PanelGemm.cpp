#include "ml/Kernels/Int8PanelGemm.hpp"

#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <cstring>

namespace quillo::ml {
namespace {

// Rows of input per block: 4 rows × 2 halves of a panel keep 8 sums in registers beside the
// panel's two halves and the broadcast input pairs. Five and six rows measured the same once the
// depth loop is unrolled (130-137 GMAC/s on 2 cores): the vector ports, not the loads, are full.
constexpr std::size_t kBlockRows = 4;

// Stores one row's 16 sums of a panel: scaled, biased, added to y when accumulating; only the
// first `width` outputs (a last panel may be partly padding).
__attribute__((target("avx2"))) void storeRow(__m256i low, __m256i high, const float* scales,
                                              const float* bias, bool accumulate, float* y,
                                              std::size_t width) {
    alignas(32) float values[kInt8PanelWidth];
    _mm256_store_ps(values, _mm256_cvtepi32_ps(low));
    _mm256_store_ps(values + 8, _mm256_cvtepi32_ps(high));
    if (width == kInt8PanelWidth) {
        for (std::size_t half = 0; half < 2; ++half) {
            __m256 v = _mm256_mul_ps(_mm256_load_ps(values + 8 * half),
                                     _mm256_loadu_ps(scales + 8 * half));
            if (bias != nullptr) {
                v = _mm256_add_ps(v, _mm256_loadu_ps(bias + 8 * half));
            }
            if (accumulate) {
                v = _mm256_add_ps(_mm256_loadu_ps(y + 8 * half), v);
            }
            _mm256_storeu_ps(y + 8 * half, v);
        }
        return;
    }
    for (std::size_t j = 0; j < width; ++j) {
        float v = values[j] * scales[j];
        if (bias != nullptr) {
            v += bias[j];
        }
        y[j] = accumulate ? y[j] + v : v;
    }
}

// One block of `Rows` input rows against one panel, over the whole depth.
template <std::size_t Rows>
__attribute__((target("avx2"))) void multiplyBlock(const std::int16_t* x, std::size_t depth,
                                                   const std::int8_t* panel, const float* scales,
                                                   const float* bias, bool accumulate, float* y,
                                                   std::size_t ldy, std::size_t width) {
    __m256i sums[Rows][2];
#pragma GCC unroll 8
    for (std::size_t r = 0; r < Rows; ++r) {
        sums[r][0] = _mm256_setzero_si256();
        sums[r][1] = _mm256_setzero_si256();
    }
    const std::size_t pairs = depth / 2;
    // Unrolled, the loop's own counting stops taking ports from the products (measured
    // 106-117 -> 122-128 GMAC/s on 64-row products, 2 cores).
#pragma GCC unroll 4
    for (std::size_t p = 0; p < pairs; ++p) {
        const auto* weights = panel + p * 2 * kInt8PanelWidth;
        const __m256i low =
            _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(weights)));
        const __m256i high =
            _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(weights + 16)));
#pragma GCC unroll 8
        for (std::size_t r = 0; r < Rows; ++r) {
            std::int32_t pair;
            std::memcpy(&pair, x + r * depth + 2 * p, sizeof pair);
            const __m256i inputs = _mm256_set1_epi32(pair);
            sums[r][0] = _mm256_add_epi32(sums[r][0], _mm256_madd_epi16(inputs, low));
            sums[r][1] = _mm256_add_epi32(sums[r][1], _mm256_madd_epi16(inputs, high));
        }
    }
    for (std::size_t r = 0; r < Rows; ++r) {
        storeRow(sums[r][0], sums[r][1], scales, bias, accumulate, y + r * ldy, width);
    }
}

using BlockKernel = void (*)(const std::int16_t*, std::size_t, const std::int8_t*, const float*,
                             const float*, bool, float*, std::size_t, std::size_t);
constexpr BlockKernel kBlockKernels[kBlockRows + 1] = {nullptr, multiplyBlock<1>, multiplyBlock<2>,
                                                       multiplyBlock<3>, multiplyBlock<4>};

// x's rows widened to 16 bits, each padded to the panels' even depth.
void widen(const std::int8_t* x, std::size_t rows, std::size_t k, std::int16_t* out) {
    const std::size_t depth = int8PanelDepth(k);
    for (std::size_t r = 0; r < rows; ++r) {
        std::transform(x + r * k, x + (r + 1) * k, out + r * depth,
                       [](std::int8_t v) { return static_cast<std::int16_t>(v); });
        std::fill(out + r * depth + k, out + (r + 1) * depth, std::int16_t{0});
    }
}

} // namespace

void packInt8Panels(std::span<const std::int8_t> rowMajor, std::size_t k, std::size_t n,
                    std::span<std::int8_t> out) noexcept {
    const std::size_t depth = int8PanelDepth(k);
    std::fill(out.begin(), out.end(), std::int8_t{0});
    for (std::size_t j = 0; j < n; ++j) {
        const std::size_t panel = j / kInt8PanelWidth;
        const std::size_t lane = j % kInt8PanelWidth;
        std::int8_t* base = out.data() + panel * depth * kInt8PanelWidth + 2 * lane;
        for (std::size_t i = 0; i < k; ++i) {
            base[(i / 2) * 2 * kInt8PanelWidth + i % 2] = rowMajor[j * k + i];
        }
    }
}

bool int8PanelsRunHere() noexcept {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

void multiplyInt8Panels(const Int8Panels& w, const Int8PanelProduct& product,
                        std::span<std::int16_t> widened) noexcept {
    const std::size_t depth = int8PanelDepth(w.k);
    widen(product.x, product.rows, w.k, widened.data());
    const auto panels = static_cast<std::ptrdiff_t>(int8PanelOutputs(w.n) / kInt8PanelWidth);
    const std::int16_t* x = widened.data();
#pragma omp parallel for schedule(static)
    for (std::ptrdiff_t p = 0; p < panels; ++p) {
        const std::size_t first = static_cast<std::size_t>(p) * kInt8PanelWidth;
        const std::size_t width = std::min(kInt8PanelWidth, w.n - first);
        const std::int8_t* panel = w.data + first * depth;
        const float* bias = product.bias != nullptr ? product.bias + first : nullptr;
        for (std::size_t row = 0; row < product.rows; row += kBlockRows) {
            const std::size_t rows = std::min(kBlockRows, product.rows - row);
            kBlockKernels[rows](x + row * depth, depth, panel, product.scales + first, bias,
                                product.accumulate, product.y + row * w.n + first, w.n, width);
        }
    }
}

} // namespace quillo::ml
