#pragma once

#include "base/Expected.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace sentencepiece {
class SentencePieceProcessor;
} // namespace sentencepiece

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

// A tokenizer's serialized ModelProto (its ".model" file) loaded by the SentencePiece library.
// The error says what is wrong with the file.
Expected<std::shared_ptr<const sentencepiece::SentencePieceProcessor>, std::string>
loadSentencePieceModel(std::span<const std::byte> modelProto);

// The pieces of a serialized ModelProto, in token-id order. A user-defined piece of a single
// character reads as normal: the library does not tell them apart, and both decode alike.
Expected<std::vector<SentencePiece>, std::string>
readSentencePieces(std::span<const std::byte> modelProto);

} // namespace quillo::ml
