#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace quillo::ml {

// "1x1024x188": a tensor shape as messages write it.
inline std::string formatShape(std::span<const std::int64_t> shape) {
    std::string text;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) {
            text += 'x';
        }
        text += std::to_string(shape[i]);
    }
    return text;
}

} // namespace quillo::ml
