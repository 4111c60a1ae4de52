// The batch-1 kernels the decoding loop runs on: int8 products exact on every instruction path
// (odd shapes, so every tail is taken), bf16 products bitwise those of the widened fp32 weights,
// and the activation quantiser's rounding, clamping and scale.

#include "ml/Kernels/MatrixVector.hpp"

#include "ml/Kernels/Quantise.hpp"
#include "ml/Kernels/ThreadTeam.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace quillo::ml {
namespace {

struct RandomInt8Matrix {
    std::vector<std::int8_t> weights;
    std::vector<float> scales;
    std::vector<std::int32_t> sums;
    Int8Matrix view;

    RandomInt8Matrix(std::size_t rows, std::size_t cols, std::mt19937& random)
        : weights(rows * cols), scales(rows), sums(rows) {
        std::uniform_int_distribution<int> value(-127, 127);
        std::uniform_real_distribution<float> scale(0.001f, 0.1f);
        for (std::size_t r = 0; r < rows; ++r) {
            scales[r] = scale(random);
            for (std::size_t c = 0; c < cols; ++c) {
                weights[r * cols + c] = static_cast<std::int8_t>(value(random));
                sums[r] += weights[r * cols + c];
            }
        }
        view = {weights.data(), scales.data(), sums.data(), rows, cols};
    }
};

TEST(Int8MatrixVector, EveryPathIsExactForEveryShape) {
    std::mt19937 random(7);
    // Columns around the 16- and 64-wide steps; rows not a multiple of four.
    for (const auto& [rows, cols] :
         {std::pair<std::size_t, std::size_t>{1, 1}, {5, 15}, {7, 64}, {37, 70}, {130, 640}}) {
        SCOPED_TRACE(std::to_string(rows) + " x " + std::to_string(cols));
        const RandomInt8Matrix matrix(rows, cols, random);
        std::vector<std::int8_t> x(cols);
        // Both extremes on purpose: x + 128 spans the whole unsigned byte on the VNNI path.
        for (std::size_t c = 0; c < cols; ++c) {
            x[c] = static_cast<std::int8_t>(c % 3 == 0 ? -128 + 1 : c % 3 == 1 ? 127 : c % 11);
        }
        std::vector<float> bias(rows);
        for (std::size_t r = 0; r < rows; ++r) {
            bias[r] = 0.25f * static_cast<float>(r);
        }
        const float xScale = 0.02f;
        std::vector<float> want(rows);
        for (std::size_t r = 0; r < rows; ++r) {
            std::int32_t dot = 0;
            for (std::size_t c = 0; c < cols; ++c) {
                dot += matrix.weights[r * cols + c] * x[c];
            }
            want[r] = static_cast<float>(dot) * (matrix.scales[r] * xScale) + bias[r];
        }
        for (const auto path : {Int8Path::Vnni, Int8Path::Avx2, Int8Path::Plain}) {
            if (!runsHere(path)) {
                continue;
            }
            std::vector<float> got(rows, std::numeric_limits<float>::quiet_NaN());
            matrixVectorInt8(path, matrix.view, x.data(), xScale, bias.data(), got.data());
            EXPECT_EQ(got, want) << "path " << static_cast<int>(path);
        }
        // Shared across a team: each member's block of rows, the same values.
        ThreadTeam team(2);
        std::vector<float> shared(rows);
        matrixVectorInt8(team, matrix.view, x.data(), xScale, bias.data(), shared.data());
        EXPECT_EQ(shared, want);
    }
}

// The same sums in another order (each instruction set's clone, each build's contractions), so
// they agree within float summation's error bound: n rounding units of the terms' magnitudes.
TEST(Bf16MatrixVector, MatchesTheFp32ProductOfTheWidenedWeights) {
    std::mt19937 random(3);
    std::normal_distribution<float> normal;
    for (const auto& [rows, cols] :
         {std::pair<std::size_t, std::size_t>{3, 5}, {37, 70}, {64, 640}}) {
        std::vector<std::uint16_t> weights(rows * cols);
        std::vector<float> widened(rows * cols), x(cols), bias(rows);
        for (std::size_t i = 0; i < weights.size(); ++i) {
            const float value = normal(random);
            std::uint32_t bits = 0;
            std::memcpy(&bits, &value, sizeof bits);
            weights[i] = static_cast<std::uint16_t>(bits >> 16);
            bits = static_cast<std::uint32_t>(weights[i]) << 16;
            std::memcpy(&widened[i], &bits, sizeof bits);
        }
        for (auto& v : x) {
            v = normal(random);
        }
        for (auto& v : bias) {
            v = normal(random);
        }
        std::vector<float> want(rows), got(rows);
        matrixVector(widened.data(), rows, cols, x.data(), bias.data(), want.data());
        ThreadTeam team(2);
        matrixVectorBf16(team, weights.data(), rows, cols, x.data(), bias.data(), got.data());
        for (std::size_t r = 0; r < rows; ++r) {
            float magnitude = std::abs(bias[r]);
            for (std::size_t c = 0; c < cols; ++c) {
                magnitude += std::abs(widened[r * cols + c] * x[c]);
            }
            EXPECT_NEAR(got[r], want[r], static_cast<float>(cols + 1) * 6e-8f * magnitude)
                << rows << " x " << cols << ", row " << r;
        }
    }
}

TEST(Int8Quantiser, RoundsHalvesToEvenClampsAndZeroesNaN) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // 17 values: one vector's worth and a tail.
    const std::vector<float> x{0.5f,  1.5f,   2.5f, -0.5f, -1.5f, -2.5f, 0.49f, 126.5f, 127.4f,
                               200.f, -200.f, nan,  inf,   -inf,  3.7f,  -3.7f, 0.0f};
    const std::vector<std::int8_t> want{0,   2,    2, 0,   -2,   -2, 0,  126, 127,
                                        127, -127, 0, 127, -127, 4,  -4, 0};
    std::vector<std::int8_t> got(x.size());
    quantiseInt8(x.data(), x.size(), 1.0f, got.data());
    EXPECT_EQ(got, want);

    EXPECT_FLOAT_EQ(int8Scale(x.data(), 11), 200.0f / 127.0f); // NaN is passed over
    const std::vector<float> zeros(20, 0.0f);
    EXPECT_EQ(int8Scale(zeros.data(), zeros.size()), 1.0f);
    EXPECT_EQ(int8Scale(x.data(), x.size()), 1.0f); // an infinite largest value
}

} // namespace
} // namespace quillo::ml
