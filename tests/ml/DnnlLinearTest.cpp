#include "ml/Kernels/DnnlSupport.hpp"
#include "ml/Precision.hpp"
#include "support/Avx2Process.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace quillo::ml::testing {
namespace {

constexpr std::int64_t kInputs = 48;
constexpr std::int64_t kOutputs = 40;
constexpr float kSentinel = 12345.0f;

float bf16(float value) {
    auto bits = std::bit_cast<std::uint32_t>(value);
    bits += 0x7fffu + ((bits >> 16) & 1u);
    return std::bit_cast<float>(bits & 0xffff0000u);
}

// One stored linear layer in a given precision, with the fp32 values its products stand for.
struct StoredLinear {
    std::vector<std::byte> bytes;
    std::vector<float> scales; // int8: per output channel
    std::vector<float> bias;
    std::vector<float> effective; // [N, K] as computed
    DataType type;

    explicit StoredLinear(Precision precision) {
        std::mt19937 random(7);
        std::normal_distribution<float> normal(0.0f, 0.2f);
        std::vector<float> values(static_cast<std::size_t>(kOutputs * kInputs));
        for (auto& v : values) {
            v = normal(random);
        }
        bias.resize(static_cast<std::size_t>(kOutputs));
        for (auto& v : bias) {
            v = normal(random);
        }
        effective = values;
        if (precision == Precision::Int8) {
            type = DataType::Int8;
            bytes.resize(values.size());
            for (std::int64_t n = 0; n < kOutputs; ++n) {
                float largest = 0.0f;
                for (std::int64_t k = 0; k < kInputs; ++k) {
                    largest = std::max(largest, std::abs(values[n * kInputs + k]));
                }
                scales.push_back(largest / 127.0f);
                for (std::int64_t k = 0; k < kInputs; ++k) {
                    const auto i = static_cast<std::size_t>(n * kInputs + k);
                    const auto q =
                        static_cast<std::int8_t>(std::nearbyint(values[i] / scales.back()));
                    bytes[i] = static_cast<std::byte>(q);
                    effective[i] = static_cast<float>(q) * scales.back();
                }
            }
        } else if (precision == Precision::BFloat16) {
            type = DataType::BFloat16;
            bytes.resize(values.size() * 2);
            for (std::size_t i = 0; i < values.size(); ++i) {
                const auto high =
                    static_cast<std::uint16_t>(std::bit_cast<std::uint32_t>(bf16(values[i])) >> 16);
                std::memcpy(bytes.data() + 2 * i, &high, 2);
                effective[i] = bf16(values[i]);
            }
        } else {
            type = DataType::Float32;
            bytes.resize(values.size() * 4);
            std::memcpy(bytes.data(), values.data(), bytes.size());
        }
    }

    LinearWeights weights() const {
        LinearWeights result{{"w", type, {kOutputs, kInputs}, bytes}, std::nullopt};
        if (type == DataType::Int8) {
            result.int8Scales = TensorRef{
                "w.scales", DataType::Float32, {kOutputs}, std::as_bytes(std::span(scales))};
        }
        return result;
    }
    TensorRef biasRef() const {
        return {"b", DataType::Float32, {kOutputs}, std::as_bytes(std::span(bias))};
    }
};

// What the product computes for rows x: the input as the precision sees it (int8: one scale
// for the whole input, however the rows are split), the stored weights, fp32 accumulation.
std::vector<float> expected(const StoredLinear& layer, Precision precision, float scale,
                            const std::vector<float>& x, std::int64_t rows, Epilogue epilogue,
                            const std::vector<float>& before) {
    std::vector<float> seen(x.begin(), x.begin() + rows * kInputs);
    if (precision == Precision::Int8) {
        float largest = 0.0f;
        for (float v : seen) {
            largest = std::max(largest, std::abs(v));
        }
        const float step = largest / 127.0f;
        const float inverse = 1.0f / step;
        for (auto& v : seen) {
            v = std::clamp(std::nearbyint(v * inverse), -127.0f, 127.0f) * step;
        }
    } else if (precision == Precision::BFloat16) {
        for (auto& v : seen) {
            v = bf16(v);
        }
    }
    std::vector<float> y(before.begin(), before.begin() + rows * kOutputs);
    for (std::int64_t m = 0; m < rows; ++m) {
        for (std::int64_t n = 0; n < kOutputs; ++n) {
            double sum = layer.bias[static_cast<std::size_t>(n)];
            for (std::int64_t k = 0; k < kInputs; ++k) {
                sum += static_cast<double>(seen[m * kInputs + k]) *
                       layer.effective[static_cast<std::size_t>(n * kInputs + k)];
            }
            sum *= scale;
            auto& out = y[static_cast<std::size_t>(m * kOutputs + n)];
            if (epilogue == Epilogue::Swish) {
                out = static_cast<float>(sum / (1.0 + std::exp(-sum)));
            } else if (epilogue == Epilogue::Accumulate) {
                out += static_cast<float>(sum);
            } else {
                out = static_cast<float>(sum);
            }
        }
    }
    return y;
}

// Row counts around the tile and chunk sizes reduced-precision products are split into: every
// row gets its own result, a residual keeps what it adds to, and nothing past the room the
// caller gave is written.
void checkEveryRowCount(DnnlContext& context, MatmulCache& cache, const DnnlLinear& linear,
                        const StoredLinear& layer, Precision precision, float scale,
                        const std::string& name) {
    std::mt19937 random(11);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (const auto epilogue : {Epilogue::Store, Epilogue::Swish, Epilogue::Accumulate}) {
        linear.prepare(cache, epilogue);
        for (const std::int64_t rows : {1, 15, 16, 17, 64, 65, 130}) {
            // Without room past the rows, and with room for the last whole tile.
            for (const std::int64_t room : {std::int64_t{0}, (rows + 15) / 16 * 16}) {
                const std::string what = name + ", " + std::to_string(rows) + " rows, room " +
                                         std::to_string(room) + ", epilogue " +
                                         std::to_string(static_cast<int>(epilogue));
                std::vector<float> x(static_cast<std::size_t>(rows * kInputs));
                for (auto& v : x) {
                    v = normal(random);
                }
                const auto used = std::max(rows, room);
                std::vector<float> y(static_cast<std::size_t>((used + 1) * kOutputs));
                for (auto& v : y) {
                    v = normal(random);
                }
                std::fill(y.end() - kOutputs, y.end(), kSentinel);
                const auto want = expected(layer, precision, scale, x, rows, epilogue, y);
                linear.run(cache, x.data(), rows, y.data(), epilogue, room);
                context.stream.wait();
                for (std::size_t i = 0; i < want.size(); ++i) {
                    ASSERT_NEAR(y[i], want[i], 2e-3f * (1.0f + std::abs(want[i])))
                        << what << ", value " << i;
                }
                const auto beyond = static_cast<std::size_t>(used * kOutputs);
                for (auto i = beyond; i < y.size(); ++i) {
                    ASSERT_EQ(y[i], kSentinel) << what << ": wrote past the room at " << i;
                }
            }
        }
    }
}

enum class Placement { rowMajor, packedHere, packedElsewhere };

// Every precision this CPU computes in, from row-major weights, from weights packed for this
// CPU (read in place, as from a compiled set) and packed for another (re-laid out), plain and
// scaled (the halved feed-forward residual); and no product on oneDNN's reference code, which
// is correct but a hundred times slower (an fp32 scaled residual once fell to it on AVX2).
TEST(DnnlLinear, EveryRowCountComputesItsRowsAndNothingPastThem) {
    DnnlContext context;
    Scratchpad scratchpad;
    MatmulCache cache(context, scratchpad);
    for (const auto precision : {Precision::Float32, Precision::BFloat16, Precision::Int8}) {
        const StoredLinear layer(precision);
        const auto packed = DnnlLinear::pack(layer.bytes, layer.type, kInputs, kOutputs);
        // Another CPU's layout: [K, N] row-major, as no kernel here packs it.
        const auto size = layer.bytes.size() / static_cast<std::size_t>(kInputs * kOutputs);
        std::vector<std::byte> transposed(layer.bytes.size());
        for (std::int64_t n = 0; n < kOutputs; ++n) {
            for (std::int64_t k = 0; k < kInputs; ++k) {
                std::memcpy(transposed.data() + static_cast<std::size_t>(k * kOutputs + n) * size,
                            layer.bytes.data() + static_cast<std::size_t>(n * kInputs + k) * size,
                            size);
            }
        }
        const PackedLayout elsewhere{{kInputs, kOutputs}, {kInputs, kOutputs}, {kOutputs, 1}, {}};
        for (const auto placement :
             {Placement::rowMajor, Placement::packedHere, Placement::packedElsewhere}) {
            const bool inPlace = placement == Placement::packedHere;
            if (inPlace && !packed) {
                continue; // nothing is packed for this precision here
            }
            auto weights = layer.weights();
            if (placement != Placement::rowMajor) {
                weights.weight.bytes = inPlace ? std::span<const std::byte>(packed->bytes)
                                               : std::span<const std::byte>(transposed);
                weights.packed = inPlace ? &packed->layout : &elsewhere;
                weights.storage = std::make_shared<int>(0);
            }
            for (const float scale : {1.0f, 0.5f}) {
                const DnnlLinear linear(context, weights, layer.biasRef(), scale);
                if (linear.precision() != precision) {
                    continue; // this CPU computes the set in fp32; the fp32 rows cover that
                }
                if (placement != Placement::packedElsewhere) { // elsewhere may be here's too
                    EXPECT_EQ(linear.readsInPlace(), inPlace);
                }
                const char* names[] = {", row-major", ", packed here", ", packed elsewhere"};
                checkEveryRowCount(context, cache, linear, layer, precision, scale,
                                   std::string(precisionName(precision)) +
                                       names[static_cast<int>(placement)] + ", scale " +
                                       std::to_string(scale));
            }
        }
    }
    for (const auto& implementation : cache.implementations()) {
        EXPECT_FALSE(implementation.starts_with("ref")) << implementation;
    }
}

// The same on a CPU with AVX2 alone: int8 on Quillo's own kernel, fp32 on oneDNN's GEMM.
TEST(DnnlLinear, EveryRowCountComputesItsRowsOnACpuWithAvx2Only) {
    if (limitedToAvx2()) {
        GTEST_SKIP() << "this is the limited process";
    }
    const auto child = runOnAvx2("DnnlLinear.EveryRowCountComputesItsRowsAndNothingPastThem");
    EXPECT_TRUE(child.passed) << child.output;
    EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
}

} // namespace
} // namespace quillo::ml::testing
