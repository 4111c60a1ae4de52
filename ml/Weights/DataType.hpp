#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quillo::ml {

// Element types of arrays and stored tensors. Arrays handed to the engine use Float32, Float16,
// Int32 and Double; stored weights may also be BFloat16 or Int8 (reduced-precision model sets)
// and checkpoints carry Int64 bookkeeping scalars.
enum class DataType : std::uint8_t {
    Float32 = 0,
    Float16 = 1,
    BFloat16 = 2,
    Int8 = 3,
    Int32 = 4,
    Int64 = 5,
    Double = 6,
};

constexpr std::size_t elementSize(DataType type) noexcept {
    switch (type) {
    case DataType::Float32:
    case DataType::Int32:
        return 4;
    case DataType::Float16:
    case DataType::BFloat16:
        return 2;
    case DataType::Int8:
        return 1;
    case DataType::Int64:
    case DataType::Double:
        return 8;
    }
    return 0;
}

constexpr std::string_view dataTypeName(DataType type) noexcept {
    switch (type) {
    case DataType::Float32:
        return "float32";
    case DataType::Float16:
        return "float16";
    case DataType::BFloat16:
        return "bfloat16";
    case DataType::Int8:
        return "int8";
    case DataType::Int32:
        return "int32";
    case DataType::Int64:
        return "int64";
    case DataType::Double:
        return "float64";
    }
    return "unknown";
}

} // namespace quillo::ml
