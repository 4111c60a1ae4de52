// Arrays: layout, ownership, element conversion and the shapes they refuse.

#include "ml/MultiArray.hpp"

#include "ml/Float16.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace quillo::ml {
namespace {

// Strides for {2, 3, 5} are 3 × 5 = 15, 5 and 1; copying into ones shows the new array was
// zero-filled, and its data starts on a 64-byte boundary.
TEST(MultiArray, CreatedArraysAreDenseZeroedAndAligned) {
    auto array = MultiArray::create({2, 3, 5}, DataType::Float32).value();
    EXPECT_EQ(array->strides(), (std::vector<std::int64_t>{15, 5, 1}));
    EXPECT_EQ(array->count(), 30);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(array->dataPointer()) % 64, 0u);
    EXPECT_TRUE(array->isContiguous());
    std::vector<float> values(30, 1.0f);
    array->copyTo(std::span<float>(values));
    EXPECT_EQ(values, std::vector<float>(30, 0.0f));
    EXPECT_EQ(array->shapeString(), "2x3x5");
}

// The handle is shared: a copy keeps the wrapped memory alive after the first reference is reset,
// and the deleter runs once when the last one goes.
TEST(MultiArray, CallerMemoryIsFreedOnceWhenTheLastReferenceGoes) {
    int freed = 0;
    std::vector<float> memory(64);
    {
        auto array =
            MultiArray::wrap(memory.data(), {4, 4}, DataType::Float32, {16, 1}, [&](void* data) {
                EXPECT_EQ(data, memory.data());
                ++freed;
            }).value();
        auto shared = array;
        array.reset();
        EXPECT_EQ(freed, 0);
    }
    EXPECT_EQ(freed, 1);

    // A refused wrap still hands the memory back.
    auto refused =
        MultiArray::wrap(memory.data(), {4, 4}, DataType::Float32, {1}, [&](void*) { ++freed; });
    EXPECT_FALSE(refused.hasValue());
    EXPECT_EQ(freed, 2);
}

TEST(MultiArray, StridedCopiesFollowLogicalOrderAndSkipPadding) {
    // [2, 3] with rows 4 apart: padding elements hold -1 and must stay untouched.
    std::vector<std::int32_t> memory(8, -1);
    // An empty deleter: the vector keeps ownership.
    auto array = MultiArray::wrap(memory.data(), {2, 3}, DataType::Int32, {4, 1}, {}).value();
    EXPECT_FALSE(array->isContiguous());
    array->copyFrom(std::vector<std::int32_t>{1, 2, 3, 4, 5, 6});
    EXPECT_EQ(memory, (std::vector<std::int32_t>{1, 2, 3, -1, 4, 5, 6, -1}));
    // valueAt takes a logical flat index: 4 is row 1, column 1, which lies at memory[5] and holds
    // 5.
    EXPECT_EQ(array->valueAt(4), 5.0);
    std::vector<float> asFloats(6);
    array->copyTo(std::span<float>(asFloats));
    EXPECT_EQ(asFloats, (std::vector<float>{1, 2, 3, 4, 5, 6}));
    // Only the six logical elements are zeroed; the padding keeps -1.
    array->setZero();
    EXPECT_EQ(memory, (std::vector<std::int32_t>{0, 0, 0, -1, 0, 0, 0, -1}));

    // A column [1, 3, 1] whose elements are 16 apart, as engine arrays are laid out.
    std::vector<float> column(48, NAN);
    // Strides 48, 16, 1 put the three elements at offsets 0, 16 and 32.
    auto padded =
        MultiArray::wrap(column.data(), {1, 3, 1}, DataType::Float32, {48, 16, 1}, {}).value();
    padded->copyFrom(std::vector<float>{7, 8, 9});
    EXPECT_EQ(column[16], 8.0f);
    EXPECT_EQ(column[32], 9.0f);
    EXPECT_TRUE(std::isnan(column[1]));
}

TEST(MultiArray, HalfAndDoubleElementsConvert) {
    auto half = MultiArray::create({6}, DataType::Float16).value();
    // 0.1 has no exact half, and 1e6 lies above the largest half, 65504.
    const std::vector<float> values{1.5f, -2.25f, 65504.0f, 5.9604645e-8f, 0.1f, 1e6f};
    half->copyFrom(values);
    std::vector<float> back(6);
    half->copyTo(std::span<float>(back));
    EXPECT_EQ(back[0], 1.5f);
    EXPECT_EQ(back[1], -2.25f);
    EXPECT_EQ(back[2], 65504.0f);      // the largest half
    EXPECT_EQ(back[3], 5.9604645e-8f); // the smallest subnormal half
    EXPECT_NEAR(back[4], 0.1f, 1e-4f); // rounded to nearest
    EXPECT_TRUE(std::isinf(back[5]));  // beyond the half range
    // The raw half bits are stored: 0x3E00 is 1.5 in IEEE half precision.
    EXPECT_EQ(half->data<std::uint16_t>()[0], 0x3E00);

    auto wide = MultiArray::create({2}, DataType::Double).value();
    wide->copyFrom(std::vector<float>{0.25f, -3.0f});
    EXPECT_EQ(wide->data<double>()[1], -3.0);
}

TEST(MultiArray, ImpossibleShapesAndTypesAreRefused) {
    // Half of the int64 maximum: times 4 float elements, or as doubles at 8 bytes each, the size
    // overflows 64 bits.
    const std::int64_t huge = std::numeric_limits<std::int64_t>::max() / 2;
    struct Case {
        std::vector<std::int64_t> shape;
        DataType type;
        MLError::Kind kind;
    };
    // Int8 and BFloat16 arrays can't be created and give unsupportedDataType rather than a shape
    // error.
    const Case cases[] = {
        {{2, -1}, DataType::Float32, MLError::Kind::invalidShape},
        {{huge, 4}, DataType::Float32, MLError::Kind::invalidShape},
        {{huge}, DataType::Double, MLError::Kind::invalidShape},
        {{4}, DataType::Int8, MLError::Kind::unsupportedDataType},
        {{4}, DataType::BFloat16, MLError::Kind::unsupportedDataType},
    };
    for (const auto& testCase : cases) {
        auto array = MultiArray::create(testCase.shape, testCase.type);
        ASSERT_FALSE(array.hasValue());
        EXPECT_EQ(array.error().kind, testCase.kind) << array.error().description;
    }
    std::vector<float> memory(4);
    // A negative stride is refused, as are strides so large the extent they span can't be
    // represented.
    EXPECT_FALSE(
        MultiArray::wrap(memory.data(), {2, 2}, DataType::Float32, {-2, 1}, {}).hasValue());
    EXPECT_FALSE(
        MultiArray::wrap(memory.data(), {3, 3}, DataType::Float32, {huge, huge}, {}).hasValue());
}

} // namespace
} // namespace quillo::ml
