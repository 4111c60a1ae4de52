#pragma once

#include "base/Expected.hpp"
#include "ml/Checkpoint/SentencePieceModel.hpp"
#include "speech/ASR/UserDefinedPieces.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillo::speech {

// Turns raw text into the text a tokenizer's pieces are matched against, as SentencePiece
// does: the model's compiled character rules (NFKC, case folding...), the dummy "▁" prefix,
// extra whitespace dropped where the model asks for it, and spaces written as "▁".
class SentencePieceNormalizer {
public:
    SentencePieceNormalizer() = default;
    static Expected<SentencePieceNormalizer, std::string>
    make(const ml::SentencePieceNormalizerSpec& spec, bool treatWhitespaceAsSuffix,
         UserDefinedPieces userDefined);

    std::string normalize(std::string_view text) const;

private:
    // The normalised text of the first character (or rule match) of `text`, and how many bytes
    // of `text` it stands for.
    std::pair<std::string_view, std::size_t> normalizePrefix(std::string_view text) const;
    // The longest rule matching the start of `text`: its byte length (0: none) and value.
    std::pair<std::size_t, std::uint32_t> longestRule(std::string_view text) const noexcept;
    void appendSpace(std::string& out) const;

    ml::SentencePieceNormalizerSpec spec_;
    bool whitespaceAsSuffix_ = false;
    UserDefinedPieces userDefined_;
    std::vector<std::uint32_t> trie_; // double-array units
    std::string replacements_;        // NUL-terminated strings the trie's values point into
};

} // namespace quillo::speech
