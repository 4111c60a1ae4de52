/*
 * Builds and manages strided arrays of the four supported element types. create() allocates
 * zeroed, 64-byte-aligned dense memory and passes it to wrap(), which validates the shape, strides
 * and pointer and takes over the deallocator. Single elements are reached by a row-major logical
 * index that offsetOf() maps to a memory offset. Bulk copies and zeroing walk one innermost row at
 * a time with forEachRow(), and use a single memcpy or memset when the layout allows; type
 * conversion passes through double.
 */
#include "ml/MultiArray.hpp"

#include "ml/Float16.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

namespace quillo::ml {
namespace {

// Uses the GCC/Clang overflow builtin, which returns false on overflow; the result is unusable in
// that case.
bool checkedMultiply(std::int64_t a, std::int64_t b, std::int64_t& out) {
    return !__builtin_mul_overflow(a, b, &out);
}

// Number of elements, or an error for negative extents and overflow.
Expected<std::int64_t, MLError> elementCount(std::span<const std::int64_t> shape) {
    // Starts at 1 so an empty shape is a scalar with one element; any zero extent gives 0, so {3,
    // 0, 5} has no elements.
    std::int64_t count = 1;
    for (auto extent : shape) {
        if (extent < 0 || !checkedMultiply(count, extent, count)) {
            return Unexpected{
                MLError{MLError::Kind::invalidShape, "Invalid array shape " + formatShape(shape)}};
        }
    }
    return count;
}

template <typename T>
double loadAs(const void* base, std::int64_t offset) {
    return static_cast<double>(static_cast<const T*>(base)[offset]);
}

// Types outside the four array types read as 0; create() and wrap() reject them, so no array holds
// them.
double loadElement(DataType type, const void* base, std::int64_t offset) {
    switch (type) {
    case DataType::Float32:
        return loadAs<float>(base, offset);
    case DataType::Int32:
        return loadAs<std::int32_t>(base, offset);
    case DataType::Double:
        return loadAs<double>(base, offset);
    case DataType::Float16:
        return halfToFloat(static_cast<const std::uint16_t*>(base)[offset]);
    default:
        return 0.0;
    }
}

// Float16 is stored as the 16-bit pattern from floatToHalf; types outside the four array types are
// ignored.
void storeElement(DataType type, void* base, std::int64_t offset, double value) {
    switch (type) {
    case DataType::Float32:
        static_cast<float*>(base)[offset] = static_cast<float>(value);
        break;
    case DataType::Int32:
        static_cast<std::int32_t*>(base)[offset] = static_cast<std::int32_t>(value);
        break;
    case DataType::Double:
        static_cast<double*>(base)[offset] = value;
        break;
    case DataType::Float16:
        static_cast<std::uint16_t*>(base)[offset] = floatToHalf(static_cast<float>(value));
        break;
    default:
        break;
    }
}

// Maps a copy's element type to the DataType whose memory copyOut and copyIn can move with memcpy;
// only float and int32 have such a mapping.
template <typename T>
constexpr DataType dataTypeOf();
template <>
constexpr DataType dataTypeOf<float>() {
    return DataType::Float32;
}
template <>
constexpr DataType dataTypeOf<std::int32_t>() {
    return DataType::Int32;
}

} // namespace

// An empty shape gives an empty string, and {2, -1, 640} gives "2xNx640".
std::string formatShape(std::span<const std::int64_t> shape) {
    std::string text;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) {
            text += 'x';
        }
        if (shape[i] < 0) {
            text += 'N';
        } else {
            text += std::to_string(shape[i]);
        }
    }
    return text;
}

bool isArrayDataType(DataType type) noexcept {
    return type == DataType::Float32 || type == DataType::Float16 || type == DataType::Int32 ||
           type == DataType::Double;
}

// Each stride is the product of the extents after it, with zero extents counted as 1 so outer
// strides stay positive: {2, 3, 4} gives {12, 4, 1}, and {2, 0, 4} gives {4, 4, 1}.
std::vector<std::int64_t> denseStrides(std::span<const std::int64_t> shape) {
    std::vector<std::int64_t> strides(shape.size(), 1);
    for (std::size_t i = shape.size(); i-- > 1;) {
        strides[i - 1] = strides[i] * std::max<std::int64_t>(shape[i], 1);
    }
    return strides;
}

MultiArray::MultiArray(Key, void* data, std::vector<std::int64_t> shape, DataType type,
                       std::vector<std::int64_t> strides, Deallocator deallocator,
                       std::int64_t count)
    : data_(data), shape_(std::move(shape)), type_(type), strides_(std::move(strides)),
      deallocator_(std::move(deallocator)), count_(count) {}

MultiArray::~MultiArray() {
    if (deallocator_) {
        deallocator_(data_);
    }
}

Expected<MultiArrayRef, MLError> MultiArray::create(std::vector<std::int64_t> shape,
                                                    DataType type) {
    if (!isArrayDataType(type)) {
        return Unexpected{MLError{MLError::Kind::unsupportedDataType,
                                  "Arrays cannot hold " + std::string(dataTypeName(type))}};
    }
    auto count = elementCount(shape);
    if (!count) {
        return Unexpected{count.error()};
    }
    std::int64_t bytes = 0;
    // The byte count must fit in int64 with room left to round up to the alignment below.
    if (!checkedMultiply(*count, static_cast<std::int64_t>(elementSize(type)), bytes) ||
        bytes > std::numeric_limits<std::int64_t>::max() - 64) {
        return Unexpected{MLError{MLError::Kind::invalidShape,
                                  "Array of shape " + formatShape(shape) + " is too large"}};
    }
    // Rounds up to a multiple of 64: 10 Float32 elements are 40 bytes and get 64. A zero-element
    // array still gets 64 bytes, so posix_memalign always receives a non-zero size.
    const auto size = (static_cast<std::size_t>(bytes) + alignment - 1) / alignment * alignment;
    void* memory = nullptr;
    if (posix_memalign(&memory, alignment, std::max(size, alignment)) != 0) {
        return Unexpected{MLError{MLError::Kind::allocationFailed,
                                  "Could not allocate " + std::to_string(size) + " bytes"}};
    }
    // Zero-fills the whole allocation, including the rounding padding.
    std::memset(memory, 0, std::max(size, alignment));
    auto strides = denseStrides(shape);
    return wrap(memory, std::move(shape), type, std::move(strides),
                [](void* data) { std::free(data); });
}

Expected<MultiArrayRef, MLError> MultiArray::wrap(void* data, std::vector<std::int64_t> shape,
                                                  DataType type, std::vector<std::int64_t> strides,
                                                  Deallocator deallocator) {
    // Every failure runs the deallocator first, because once wrap() is called the memory belongs
    // to the array whether or not an array comes back.
    auto fail = [&](MLError::Kind kind, std::string text) -> Expected<MultiArrayRef, MLError> {
        if (deallocator) {
            deallocator(data);
        }
        return Unexpected{MLError{kind, std::move(text)}};
    };
    if (!isArrayDataType(type)) {
        return fail(MLError::Kind::unsupportedDataType,
                    "Arrays cannot hold " + std::string(dataTypeName(type)));
    }
    auto count = elementCount(shape);
    if (!count) {
        return fail(MLError::Kind::invalidShape, count.error().description);
    }
    if (strides.size() != shape.size()) {
        return fail(MLError::Kind::invalidShape, "Array of shape " + formatShape(shape) + " has " +
                                                     std::to_string(strides.size()) + " strides");
    }
    // The furthest element must be addressable: sum of (extent - 1) * stride fits.
    std::int64_t furthest = 0;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        std::int64_t reach = 0;
        // Negative strides are rejected, and an empty dimension reaches nothing, which also avoids
        // multiplying by -1. The summed reach is used only to detect overflow of the furthest
        // offset: shape {2, 3} with strides {8, 1} reaches 8 + 2 = 10.
        if (strides[i] < 0 || (shape[i] > 0 && !checkedMultiply(shape[i] - 1, strides[i], reach)) ||
            __builtin_add_overflow(furthest, reach, &furthest)) {
            return fail(MLError::Kind::invalidShape,
                        "Invalid strides for an array of shape " + formatShape(shape));
        }
    }
    // A null pointer is allowed only for arrays with no elements.
    if (data == nullptr && *count > 0) {
        return fail(MLError::Kind::allocationFailed, "Array memory is missing");
    }
    // make_shared can throw; the catch turns that into an error and frees the memory through fail.
    try {
        return std::make_shared<MultiArray>(Key{}, data, std::move(shape), type, std::move(strides),
                                            std::move(deallocator), *count);
    } catch (const std::bad_alloc&) {
        return fail(MLError::Kind::allocationFailed, "Could not allocate an array");
    }
}

// Compares each stride with the dense stride, working from the innermost dimension out. Dimensions
// of extent 1 may have any stride, so shape {1, 640, 1} with strides {640, 1, 1} counts as
// contiguous.
bool MultiArray::isContiguous() const noexcept {
    std::int64_t expected = 1;
    for (std::size_t i = shape_.size(); i-- > 0;) {
        if (shape_[i] != 1 && strides_[i] != expected) {
            return false;
        }
        expected *= shape_[i];
    }
    return true;
}

bool MultiArray::hasShape(std::span<const std::int64_t> shape) const noexcept {
    return std::equal(shape.begin(), shape.end(), shape_.begin(), shape_.end());
}

std::string MultiArray::shapeString() const {
    return formatShape(shape_);
}

// Peels the innermost dimension off first. For shape {2, 3} with padded strides {8, 1}, index 4
// gives 4 % 3 = 1 at stride 1, then 1 % 2 = 1 at stride 8, for an offset of 9.
std::int64_t MultiArray::offsetOf(std::int64_t logicalIndex) const noexcept {
    std::int64_t offset = 0;
    for (std::size_t i = shape_.size(); i-- > 0;) {
        const auto extent = shape_[i];
        offset += (logicalIndex % extent) * strides_[i];
        logicalIndex /= extent;
    }
    return offset;
}

// Calls fn(logicalStart, memoryOffset, length, stride) once per innermost row.
template <typename Fn>
void MultiArray::forEachRow(Fn&& fn) const {
    // An empty array has no rows, and returning here also keeps rowLength from being 0 in the loop
    // below.
    if (count_ == 0) {
        return;
    }
    // A rank-0 scalar is one row holding a single element at offset 0.
    if (shape_.empty()) {
        fn(std::int64_t{0}, std::int64_t{0}, std::int64_t{1}, std::int64_t{1});
        return;
    }
    const auto rank = shape_.size();
    const auto rowLength = shape_[rank - 1];
    const auto rowStride = strides_[rank - 1];
    std::vector<std::int64_t> index(rank, 0);
    std::int64_t offset = 0;
    // Rows follow each other in logical order, so each one starts rowLength after the last; the
    // memory offset comes from the odometer below.
    for (std::int64_t start = 0; start < count_; start += rowLength) {
        fn(start, offset, rowLength, rowStride);
        // Advance the outer index like an odometer.
        for (std::size_t d = rank - 1; d-- > 0;) {
            offset += strides_[d];
            if (++index[d] < shape_[d]) {
                break;
            }
            offset -= strides_[d] * shape_[d];
            index[d] = 0;
        }
    }
}

namespace {

template <typename T>
void copyOut(const MultiArray& array, std::span<T> out, auto&& rows) {
    // When the type matches and the layout is dense, one memcpy moves count() elements; otherwise
    // each element is loaded through double and cast, row by row.
    if (array.dataType() == dataTypeOf<T>() && array.isContiguous()) {
        std::memcpy(out.data(), array.dataPointer(), out.size() * sizeof(T));
        return;
    }
    rows([&](std::int64_t start, std::int64_t offset, std::int64_t length, std::int64_t stride) {
        for (std::int64_t i = 0; i < length; ++i) {
            out[static_cast<std::size_t>(start + i)] = static_cast<T>(
                loadElement(array.dataType(), array.dataPointer(), offset + i * stride));
        }
    });
}

template <typename T>
void copyIn(MultiArray& array, std::span<const T> in, auto&& rows) {
    // Mirrors copyOut: one memcpy when the type and layout match, otherwise each element is cast
    // to double and stored according to the array's type.
    if (array.dataType() == dataTypeOf<T>() && array.isContiguous()) {
        std::memcpy(array.dataPointer(), in.data(), in.size() * sizeof(T));
        return;
    }
    rows([&](std::int64_t start, std::int64_t offset, std::int64_t length, std::int64_t stride) {
        for (std::int64_t i = 0; i < length; ++i) {
            storeElement(array.dataType(), array.dataPointer(), offset + i * stride,
                         static_cast<double>(in[static_cast<std::size_t>(start + i)]));
        }
    });
}

} // namespace

void MultiArray::copyTo(std::span<float> out) const {
    copyOut(*this, out.first(static_cast<std::size_t>(count_)),
            [this](auto&& fn) { forEachRow(fn); });
}

void MultiArray::copyTo(std::span<std::int32_t> out) const {
    copyOut(*this, out.first(static_cast<std::size_t>(count_)),
            [this](auto&& fn) { forEachRow(fn); });
}

void MultiArray::copyFrom(std::span<const float> in) {
    copyIn(*this, in.first(static_cast<std::size_t>(count_)),
           [this](auto&& fn) { forEachRow(fn); });
}

void MultiArray::copyFrom(std::span<const std::int32_t> in) {
    copyIn(*this, in.first(static_cast<std::size_t>(count_)),
           [this](auto&& fn) { forEachRow(fn); });
}

// The range check comes first, so offsetOf is reached only when count() > 0, where every extent is
// positive.
double MultiArray::valueAt(std::int64_t logicalIndex) const noexcept {
    if (logicalIndex < 0 || logicalIndex >= count_) {
        return 0.0;
    }
    return loadElement(type_, data_, offsetOf(logicalIndex));
}

void MultiArray::setValue(std::int64_t logicalIndex, double value) noexcept {
    if (logicalIndex < 0 || logicalIndex >= count_) {
        return;
    }
    storeElement(type_, data_, offsetOf(logicalIndex), value);
}

void MultiArray::setZero() {
    const auto size = elementSize(type_);
    // Rows with unit stride are cleared with one memset and strided rows element by element, so
    // bytes between elements are never written.
    forEachRow([&](std::int64_t, std::int64_t offset, std::int64_t length, std::int64_t stride) {
        auto* base = static_cast<std::byte*>(data_) + offset * static_cast<std::int64_t>(size);
        if (stride == 1) {
            std::memset(base, 0, static_cast<std::size_t>(length) * size);
            return;
        }
        for (std::int64_t i = 0; i < length; ++i) {
            std::memset(base + i * stride * static_cast<std::int64_t>(size), 0, size);
        }
    });
}

} // namespace quillo::ml
