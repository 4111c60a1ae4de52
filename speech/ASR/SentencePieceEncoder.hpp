#pragma once

#include "base/Expected.hpp"
#include "ml/Checkpoint/SentencePieceModel.hpp"
#include "speech/ASR/SentencePieceNormalizer.hpp"
#include "speech/ASR/UserDefinedPieces.hpp"

#include <array>
#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quillo::speech {

// Encodes text into a model's token ids exactly as the SentencePiece library does with the
// model's tokenizer: its normalisation, then BPE merges by piece score or the best unigram
// segmentation, user-defined pieces kept whole, unknown characters as one unknown token per
// run (or as their UTF-8 bytes when the tokenizer has byte pieces for that). Immutable once
// made: one encoder may serve any number of threads.
class SentencePieceEncoder {
public:
    // From the serialized ModelProto (a tokenizer's ".model" file). The error says what is wrong
    // with it.
    static Expected<SentencePieceEncoder, std::string>
    fromModelProto(std::span<const std::byte> modelProto);
    static Expected<SentencePieceEncoder, std::string> fromFile(const std::filesystem::path& path);

    std::vector<int> encode(std::string_view utf8Text) const;

    // How many pieces (token ids) the tokenizer has.
    std::size_t size() const noexcept { return types_.size(); }

private:
    struct Segment {
        std::string_view piece;
        int id = 0;
    };
    struct StringHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept {
            return std::hash<std::string_view>{}(text);
        }
    };
    using PieceIds = std::unordered_map<std::string, int, StringHash, std::equal_to<>>;

    static Expected<SentencePieceEncoder, std::string> make(ml::SentencePieceModel model);
    Expected<void, std::string> indexPieces(const std::vector<ml::SentencePiece>& pieces);

    int idOf(std::string_view piece) const;
    bool isType(int id, ml::SentencePiece::Type type) const noexcept;
    std::vector<Segment> segmentBpe(std::string_view normalized) const;
    std::vector<Segment> segmentUnigram(std::string_view normalized) const;
    std::vector<int> idsOf(std::span<const Segment> segments) const;

    ml::SentencePieceModel::Algorithm algorithm_ = ml::SentencePieceModel::Algorithm::Bpe;
    SentencePieceNormalizer normalizer_;
    UserDefinedPieces userDefined_;
    PieceIds pieces_;   // normal, user-defined and unused pieces: what segmentation matches
    PieceIds reserved_; // unknown, control and byte pieces: found by name only
    std::vector<ml::SentencePiece::Type> types_;
    std::vector<float> scores_;
    std::array<int, 256> byteIds_{};
    std::size_t longestPiece_ = 0;
    int unknownId_ = -1;
    bool byteFallback_ = false;
    float minScore_ = 0.0f; // over normal pieces, for the unigram unknown penalty
    float maxScore_ = 0.0f; // over normal pieces, for the unigram user-defined bonus
};

} // namespace quillo::speech
