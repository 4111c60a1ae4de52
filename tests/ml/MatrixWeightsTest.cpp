// The decoding loop's matrices as a set may store them: int8 with row scales and fp16 load and
// multiply as their values say; damaged ones are refused with an error naming the tensor.

#include "ml/Parakeet/MatrixWeights.hpp"

#include "ml/Weights/Float16.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace quillo::ml {
namespace {

// Tensors held in memory under their names, as a compiled set would list them.
class MemoryWeights final : public WeightSource {
public:
    // Copies the values' bytes as they lie in memory, so T has to match the declared type's
    // element size; the shape is stored as given and never checked against the byte count, which
    // is what lets the "bytes missing" case build a short tensor, and a repeated name replaces the
    // earlier tensor.
    template <typename T>
    void add(const std::string& name, DataType type, std::vector<std::int64_t> shape,
             const std::vector<T>& values) {
        std::vector<std::byte> bytes(values.size() * sizeof(T));
        std::memcpy(bytes.data(), values.data(), bytes.size());
        tensors_[name] = {type, std::move(shape), std::move(bytes)};
    }

    const ParakeetConfig& config() const override { return config_; }
    // An unknown name gives std::nullopt, which is how the "missing" case reaches the loader with
    // no tensor at all.
    std::optional<TensorRef> find(std::string_view name) const override {
        const auto found = tensors_.find(std::string(name));
        if (found == tensors_.end()) {
            return std::nullopt;
        }
        const auto& [type, shape, bytes] = found->second;
        return TensorRef{std::string(name), type, shape, bytes};
    }

private:
    // One tensor's type, shape and raw bytes kept together, so find can rebuild a TensorRef from a
    // single map entry.
    struct Stored {
        DataType type;
        std::vector<std::int64_t> shape;
        std::vector<std::byte> bytes;
    };
    ParakeetConfig config_;
    std::map<std::string, Stored> tensors_;
};

// A 3 x 5 int8 matrix with its row scales: row r is (r + 1) * [1, -2, 3, -4, 5] * scale r.
MemoryWeights int8Matrix(std::vector<float> scales = {0.5f, 0.25f, 2.0f}) {
    // Row 1 works out to 2 × [1, -2, 3, -4, 5] = [2, -4, 6, -8, 10]; the scales go under "w_scale"
    // with their own length, so a case can pass too few or bad ones.
    MemoryWeights weights;
    std::vector<std::int8_t> values;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 5; ++c) {
            values.push_back(static_cast<std::int8_t>((r + 1) * (c % 2 == 0 ? c + 1 : -(c + 1))));
        }
    }
    weights.add("w", DataType::Int8, {3, 5}, values);
    // The scales' shape comes from scales.size(), not from the row count, so two scales make a
    // two-element tensor for the "one scale short" case.
    weights.add("w_scale", DataType::Float32, {static_cast<std::int64_t>(scales.size())}, scales);
    return weights;
}

TEST(MatrixWeights, Int8AndFp16MatricesMultiplyAsTheirValuesSay) {
    // Two members, so the multiply is split across the team and still has to match exactly.
    ThreadTeam team(2);
    // x is quantised with max |x| / 127: these values land on whole steps, so the product is exact.
    const std::vector<float> x{127.0f, -64.0f, 0.0f, 1.0f, 32.0f};
    const std::vector<float> bias{1.0f, 2.0f, 3.0f};
    auto int8 = MatrixWeights::load(int8Matrix(), "w", {3, 5});
    ASSERT_TRUE(int8) << int8.error().description;
    EXPECT_EQ(int8->type(), DataType::Int8);
    // Row pattern [1, -2, 3, -4, 5] . x = 127 + 128 + 0 - 4 + 160 = 411.
    std::vector<float> y(3);
    int8->multiply(team, x.data(), bias.data(), y.data());
    // Row r is (r + 1) × 411 × scale r + bias r; row 2, for example, is 3 × 411 × 2 + 3 = 2469.
    EXPECT_EQ(y, (std::vector<float>{411 * 0.5f + 1, 2 * 411 * 0.25f + 2, 3 * 411 * 2.0f + 3}));

    // Every value here is exact in half precision, so widening the fp16 matrix to float32 loses
    // nothing and exact comparison holds.
    MemoryWeights halves;
    std::vector<std::uint16_t> values;
    for (float v : {0.5f, -1.0f, 2.0f, 0.25f, 1.5f, -3.0f, 1.0f, 0.0f, 4.0f, -0.5f}) {
        values.push_back(floatToHalf(v));
    }
    halves.add("h", DataType::Float16, {2, 5}, values);
    auto widened = MatrixWeights::load(halves, "h", {2, 5});
    ASSERT_TRUE(widened) << widened.error().description;
    EXPECT_EQ(widened->type(), DataType::Float32);
    // A null bias adds nothing, as the expected sums show.
    widened->multiply(team, x.data(), nullptr, y.data());
    EXPECT_EQ(y[0], 0.5f * 127 + 64 + 0 + 0.25f + 1.5f * 32);
    EXPECT_EQ(y[1], -3.0f * 127 - 64 + 0 + 4 - 0.5f * 32);
}

TEST(MatrixWeights, DamagedMatricesAreRefusedNamingTheTensor) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Each case gives a label, the source, the shape asked for and a phrase the error must
    // contain.
    struct Case {
        const char* label;
        MemoryWeights weights;
        std::vector<std::int64_t> shape;
        const char* mentions;
    };
    // Only "w" is stored, so the int8 load finds no "w_scale" beside it.
    MemoryWeights noScales;
    noScales.add("w", DataType::Int8, {3, 5}, std::vector<std::int8_t>(15, 1));
    MemoryWeights integers;
    integers.add("w", DataType::Int32, {3, 5}, std::vector<std::int32_t>(15, 1));
    // Fourteen floats under a 3 x 5 shape: one element, four bytes, short.
    MemoryWeights short_;
    short_.add("w", DataType::Float32, {3, 5}, std::vector<float>(14, 1.0f));
    Case cases[] = {
        {"missing", MemoryWeights{}, {3, 5}, "is missing"},
        {"other shape", int8Matrix(), {5, 3}, "has shape"},
        {"int8 without row scales", std::move(noScales), {3, 5}, "row scales 'w_scale'"},
        {"one scale short", int8Matrix({0.5f, 0.25f}), {3, 5}, "row scales"},
        {"a zero scale", int8Matrix({0.5f, 0.0f, 1.0f}), {3, 5}, "not a positive number"},
        {"a NaN scale", int8Matrix({0.5f, nan, 1.0f}), {3, 5}, "not a positive number"},
        {"integers", std::move(integers), {3, 5}, "expected float32, bfloat16 or int8"},
        {"bytes missing", std::move(short_), {3, 5}, "bytes"},
    };
    // Every case has to fail as invalidModel, quote the tensor as 'w' and carry its own phrase.
    for (auto& c : cases) {
        auto loaded = MatrixWeights::load(c.weights, "w", c.shape);
        ASSERT_FALSE(loaded) << c.label;
        EXPECT_EQ(loaded.error().kind, MLError::Kind::invalidModel) << c.label;
        EXPECT_NE(loaded.error().description.find("'w'"), std::string::npos) << c.label;
        EXPECT_NE(loaded.error().description.find(c.mentions), std::string::npos)
            << c.label << ": " << loaded.error().description;
    }
}

} // namespace
} // namespace quillo::ml
