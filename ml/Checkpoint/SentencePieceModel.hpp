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

// How a tokenizer turns raw text into the text its pieces are matched against.
struct SentencePieceNormalizerSpec {
    std::string name; // "nmt_nfkc", "nmt_nfkc_cf", "identity"...; informative only
    // The compiled rules: a little-endian trie size, a double-array trie over input bytes, then
    // the NUL-terminated replacement strings the trie's values point into. Empty: no rules.
    std::string precompiledCharsmap;
    bool addDummyPrefix = true;
    bool removeExtraWhitespaces = true;
    bool escapeWhitespaces = true;
};

// What encoding text needs from a serialized SentencePiece ModelProto (the tokenizer's ".model"
// file): the pieces in token-id order, the segmentation algorithm and the normalisation.
struct SentencePieceModel {
    enum class Algorithm : std::uint8_t { Unigram = 1, Bpe = 2, Word = 3, Char = 4 };

    std::vector<SentencePiece> pieces;
    Algorithm algorithm = Algorithm::Unigram;
    bool byteFallback = false;
    bool treatWhitespaceAsSuffix = false;
    SentencePieceNormalizerSpec normalizer;
};

Expected<SentencePieceModel, std::string>
readSentencePieceModel(std::span<const std::byte> modelProto);

// The pieces of a serialized ModelProto alone, in token-id order.
Expected<std::vector<SentencePiece>, std::string>
readSentencePieces(std::span<const std::byte> modelProto);

} // namespace quillo::ml
