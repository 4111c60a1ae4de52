#pragma once

#include "ml/DataType.hpp"
#include "base/Expected.hpp"
#include "ml/MLError.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace quillo::ml {

class MultiArray;
// Arrays are shared by reference, as model inputs, outputs and decoder state pass between
// owners without copies; the memory goes when the last reference does.
using MultiArrayRef = std::shared_ptr<MultiArray>;

// A multi-dimensional array: shape, element strides and one of the engine's element types
// (Float32, Float16, Int32, Double) over memory it owns (64-byte aligned) or memory a caller
// handed over together with the function that frees it.
class MultiArray {
public:
    using Deallocator = std::function<void(void* data)>;
    static constexpr std::size_t alignment = 64;

    // Owned, zero-filled, densely packed (row-major) memory aligned to 64 bytes.
    static Expected<MultiArrayRef, MLError> create(std::vector<std::int64_t> shape, DataType type);
    // Caller memory laid out by `strides` (in elements, one per dimension, never negative);
    // `deallocator` (may be empty) runs on it when the array goes away, also when wrapping fails.
    static Expected<MultiArrayRef, MLError> wrap(void* data, std::vector<std::int64_t> shape,
                                                 DataType type, std::vector<std::int64_t> strides,
                                                 Deallocator deallocator);

    // Only create() and wrap() make arrays; the key keeps the constructor theirs.
    class Key {
        friend class MultiArray;
        Key() = default;
    };
    MultiArray(Key, void* data, std::vector<std::int64_t> shape, DataType type,
               std::vector<std::int64_t> strides, Deallocator deallocator, std::int64_t count);
    MultiArray(const MultiArray&) = delete;
    MultiArray& operator=(const MultiArray&) = delete;
    ~MultiArray();

    const std::vector<std::int64_t>& shape() const noexcept { return shape_; }
    const std::vector<std::int64_t>& strides() const noexcept { return strides_; }
    DataType dataType() const noexcept { return type_; }
    std::int64_t count() const noexcept { return count_; }
    void* dataPointer() noexcept { return data_; }
    const void* dataPointer() const noexcept { return data_; }
    // Typed access to the raw memory; T must match the data type (std::uint16_t for Float16).
    template <typename T>
    T* data() noexcept {
        return static_cast<T*>(data_);
    }
    template <typename T>
    const T* data() const noexcept {
        return static_cast<const T*>(data_);
    }

    bool isContiguous() const noexcept;
    bool hasShape(std::span<const std::int64_t> shape) const noexcept;
    // Dimensions joined by "x", e.g. "1x640x1".
    std::string shapeString() const;
    // Memory offset (in elements) of the element at the given row-major logical index.
    std::int64_t offsetOf(std::int64_t logicalIndex) const noexcept;

    // Element-wise copies in row-major logical order, converting the element type; the span
    // must hold count() elements. The fast path for dense arrays of the same type is one move.
    void copyTo(std::span<float> out) const;
    void copyTo(std::span<std::int32_t> out) const;
    void copyFrom(std::span<const float> in);
    void copyFrom(std::span<const std::int32_t> in);
    // One element by row-major logical index; outside 0 .. count() - 1 reads 0 and writes nothing.
    double valueAt(std::int64_t logicalIndex) const noexcept;
    void setValue(std::int64_t logicalIndex, double value) noexcept;
    // Sets every element to zero (padding between rows is left alone).
    void setZero();

private:
    template <typename Fn>
    void forEachRow(Fn&& fn) const;

    void* data_;
    std::vector<std::int64_t> shape_;
    DataType type_;
    std::vector<std::int64_t> strides_;
    Deallocator deallocator_;
    std::int64_t count_;
};

// Dimensions joined by "x" ("2x1x640"); a flexible (negative) dimension is written "N".
std::string formatShape(std::span<const std::int64_t> shape);
// Row-major strides of a dense array of this shape.
std::vector<std::int64_t> denseStrides(std::span<const std::int64_t> shape);
// Whether arrays of this type can be created (Float32, Float16, Int32, Double).
bool isArrayDataType(DataType type) noexcept;

} // namespace quillo::ml
