#pragma once

#include "ml/Weights/DataType.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quillo::ml {

// A read-only view of one stored weight tensor: dense, row-major (C order), little-endian.
// The bytes belong to whoever produced the view (a memory-mapped weights file, a checkpoint
// reader) and stay valid as long as that owner lives.
struct TensorRef {
    std::string name;
    DataType type = DataType::Float32;
    std::vector<std::int64_t> shape;
    std::span<const std::byte> bytes;

    std::int64_t elementCount() const noexcept {
        std::int64_t count = 1;
        for (auto extent : shape) {
            count *= extent;
        }
        return count;
    }
};

} // namespace quillo::ml
