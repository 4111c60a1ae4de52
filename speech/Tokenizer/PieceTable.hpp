#pragma once

#include "base/Expected.hpp"
#include "ml/Checkpoint/SentencePieceModel.hpp"

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace quillo::speech {

// The model's SentencePiece pieces by token id, each with its type and score, and the text a
// token sequence stands for, built as SentencePiece decodes: "▁" is a space, control pieces
// ("<pad>", "<|en|>") and the unknown piece give nothing, and a run of byte pieces ("<0xE2>")
// is joined into UTF-8 (a byte that forms no character becomes U+FFFD).
class PieceTable {
public:
    // SentencePiece's own piece types, as the tokenizer model stores them.
    using Type = ml::SentencePiece::Type;
    struct Piece {
        std::string text;
        float score = 0.0f;
        Type type = Type::Normal;
    };

    PieceTable() = default;
    // The pieces of `vocabulary` (id -> piece) with the types and scores of the model's
    // tokenizer, by id. A piece without a stored type (a set compiled before they were kept) is
    // typed by its shape: "<unk>" unknown, "<0x..>" byte, other "<...>" control.
    static PieceTable make(const std::map<int, std::string>& vocabulary,
                           std::span<const Type> types = {}, std::span<const float> scores = {});
    // Reads the types and scores the compiler keeps beside the vocabulary JSON:
    // {"piece_types": [1, 3, ...], "piece_scores": [0.0, -1.5, ...]}, both by token id.
    struct Stored {
        std::vector<Type> types;
        std::vector<float> scores;
    };
    static Expected<Stored, std::string> parseStored(const std::string& json);

    bool empty() const noexcept { return pieces_.empty(); }
    std::size_t size() const noexcept { return pieces_.size(); }
    // The piece of `id`, or null for an id outside the table.
    const Piece* find(int id) const noexcept;

    // What each token of `ids` adds to the text, in order: a byte run's character goes to the
    // run's last token; a token adding nothing (control, unknown, an id outside the table, a
    // byte inside a run) gets "".
    std::vector<std::string> surfaces(std::span<const int> ids) const;
    // The whole text of `ids`, with the spaces at either end trimmed.
    std::string text(std::span<const int> ids) const;

private:
    std::vector<Piece> pieces_;
};

} // namespace quillo::speech
