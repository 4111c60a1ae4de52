// The int8 product for CPUs with AVX2 alone: exact sums for every shape (odd depths, partial
// panels, every size of the last block of rows), full-range values included, which oneDNN's own
// AVX2 int8 kernels saturate on; and the same results as oneDNN's VNNI / AMX kernels where this
// CPU has them.

#include "ml/Kernels/Int8PanelGemm.hpp"

#include "ml/Kernels/DnnlSupport.hpp"
#include "ml/Kernels/Quantise.hpp"
#include "ml/Precision.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace quillo::ml {
namespace {

struct Shape {
    std::size_t rows, k, n;
};

// Values at both extremes on purpose: adjacent pairs of 127 × 127 overflow 16 bits.
std::vector<std::int8_t> extremeValues(std::size_t count, std::mt19937& random) {
    std::uniform_int_distribution<int> value(-127, 127);
    std::vector<std::int8_t> values(count);
    for (std::size_t i = 0; i < count; ++i) {
        const int pick = value(random);
        values[i] = static_cast<std::int8_t>(i % 4 == 0 ? 127 : i % 4 == 1 ? -127 : pick);
    }
    return values;
}

TEST(Int8PanelGemm, ExactForEveryShape) {
    if (!int8PanelsRunHere()) {
        GTEST_SKIP() << "this CPU has no AVX2";
    }
    std::mt19937 random(5);
    for (const auto& [rows, k, n] : {Shape{1, 1, 1}, Shape{3, 15, 17}, Shape{5, 64, 16},
                                     Shape{9, 70, 33}, Shape{13, 640, 48}}) {
        SCOPED_TRACE(std::to_string(rows) + " x " + std::to_string(k) + " x " + std::to_string(n));
        const auto x = extremeValues(rows * k, random);
        const auto w = extremeValues(n * k, random);
        std::vector<float> scales(n), bias(n);
        for (std::size_t j = 0; j < n; ++j) {
            scales[j] = 0.001f * static_cast<float>(j + 1);
            bias[j] = 0.25f * static_cast<float>(j);
        }
        std::vector<std::int8_t> panels(int8PanelBytes(k, n));
        packInt8Panels(w, k, n, panels);
        std::vector<std::int16_t> widened(rows * int8PanelDepth(k));
        const Int8Panels matrix{panels.data(), k, n};
        for (const bool accumulate : {false, true}) {
            for (const bool withBias : {false, true}) {
                std::vector<float> before(rows * n), got(rows * n);
                for (std::size_t i = 0; i < before.size(); ++i) {
                    before[i] = accumulate ? 0.5f * static_cast<float>(i % 7) : 0.0f;
                }
                got = before;
                multiplyInt8Panels(matrix,
                                   {x.data(), rows, scales.data(), withBias ? bias.data() : nullptr,
                                    accumulate, got.data()},
                                   widened);
                for (std::size_t m = 0; m < rows; ++m) {
                    for (std::size_t j = 0; j < n; ++j) {
                        std::int32_t sum = 0;
                        for (std::size_t i = 0; i < k; ++i) {
                            sum += x[m * k + i] * w[j * k + i];
                        }
                        float want = static_cast<float>(sum) * scales[j];
                        if (withBias) {
                            want += bias[j];
                        }
                        if (accumulate) {
                            want = before[m * n + j] + want;
                        }
                        ASSERT_EQ(got[m * n + j], want)
                            << "row " << m << ", output " << j << (accumulate ? ", adding" : "")
                            << (withBias ? ", bias" : "");
                    }
                }
            }
        }
    }
}

// A set compiled on a CPU with AVX2 alone stores its int8 weights as panels; another CPU reads
// them back through the recorded layout, padding (odd depth, a partial last panel) left out.
TEST(Int8PanelGemm, PanelsReadBackThroughTheirRecordedLayout) {
    std::mt19937 random(2);
    for (const auto& [rows, k, n] : {Shape{0, 15, 17}, Shape{0, 64, 48}}) {
        const auto w = extremeValues(n * k, random);
        std::vector<std::int8_t> panels(int8PanelBytes(k, n));
        packInt8Panels(w, k, n, panels);
        const TensorRef stored{"w",
                               DataType::Int8,
                               {static_cast<std::int64_t>(n), static_cast<std::int64_t>(k)},
                               std::as_bytes(std::span(panels))};
        const auto layout =
            int8PanelLayout(static_cast<dnnl::memory::dim>(k), static_cast<dnnl::memory::dim>(n));
        EXPECT_EQ(layout.extent(), panels.size());
        const auto back = rowMajorFromPacked(stored, layout);
        ASSERT_EQ(back.size(), w.size());
        EXPECT_EQ(std::memcmp(back.data(), w.data(), w.size()), 0) << k << " x " << n;
    }
}

// The dispatch forced: on a CPU with VNNI or AMX, the kernel oneDNN runs and this one give the
// same products of the same quantised input (exact sums in both, then the same scaling).
TEST(Int8PanelGemm, GivesTheVnniKernelsResults) {
    if (!int8PanelsRunHere() || !cpuCapabilities().int8Dot) {
        GTEST_SKIP() << "this CPU has no AVX2 or no VNNI to compare with";
    }
    constexpr std::size_t k = 1024, n = 256, rows = 37;
    std::mt19937 random(9);
    const auto w = extremeValues(n * k, random);
    std::vector<float> weightScales(n);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (auto& s : weightScales) {
        s = 0.01f + std::abs(normal(random)) * 0.01f;
    }
    std::vector<float> x(rows * k), bias(n);
    for (auto& v : x) {
        v = normal(random);
    }
    for (auto& v : bias) {
        v = normal(random);
    }
    const TensorRef weight{"w", DataType::Int8, {n, k}, std::as_bytes(std::span(w))};
    const TensorRef scales{
        "w.scales", DataType::Float32, {n}, std::as_bytes(std::span(weightScales))};
    const TensorRef biasRef{"b", DataType::Float32, {n}, std::as_bytes(std::span(bias))};
    DnnlContext context;
    Scratchpad scratchpad;
    MatmulCache cache(context, scratchpad);
    const DnnlLinear linear(context, LinearWeights{weight, scales}, biasRef);
    ASSERT_EQ(linear.precision(), Precision::Int8);
    std::vector<float> byOneDnn(rows * n);
    linear.run(cache, x.data(), rows, byOneDnn.data());
    context.stream.wait();

    const float inputScale = int8Scale(x.data(), x.size());
    std::vector<std::int8_t> quantised(x.size());
    quantiseInt8(x.data(), x.size(), 1.0f / inputScale, quantised.data());
    std::vector<float> outputScales(n);
    for (std::size_t j = 0; j < n; ++j) {
        outputScales[j] = inputScale * weightScales[j];
    }
    std::vector<std::int8_t> panels(int8PanelBytes(k, n));
    packInt8Panels(w, k, n, panels);
    std::vector<std::int16_t> widened(rows * int8PanelDepth(k));
    std::vector<float> byPanels(rows * n);
    multiplyInt8Panels(
        {panels.data(), k, n},
        {quantised.data(), rows, outputScales.data(), bias.data(), false, byPanels.data()},
        widened);
    for (std::size_t i = 0; i < byPanels.size(); ++i) {
        ASSERT_NEAR(byPanels[i], byOneDnn[i], 1e-6f * (1.0f + std::abs(byOneDnn[i]))) << i;
    }
}

} // namespace
} // namespace quillo::ml
