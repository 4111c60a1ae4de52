#pragma once

#include "base/Expected.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quillo::ml {

// One entry of a SentencePiece vocabulary; its index in the list is its token id.
struct SentencePiece {
    enum class Type : std::uint8_t {
        Normal = 1,
        Unknown = 2,
        Control = 3,
        UserDefined = 4,
        Unused = 5,
        Byte = 6,
    };

    std::string piece;
    float score = 0.0f;
    Type type = Type::Normal;
};

// Reads the pieces of a serialized SentencePiece ModelProto (the tokenizer's ".model" file),
// in token-id order. Everything else in the model (trainer and normalizer settings) is skipped.
Expected<std::vector<SentencePiece>, std::string>
readSentencePieces(std::span<const std::byte> modelProto);

} // namespace quillo::ml
