#pragma once

#include "base/Expected.hpp"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sentencepiece {
class SentencePieceProcessor;
} // namespace sentencepiece

namespace quillo::speech {

// Encodes text into a model's token ids with the SentencePiece library and the model's own
// tokenizer. Immutable once made: one encoder (and its copies, which share the tokenizer) may
// serve any number of threads.
class SentencePieceEncoder {
public:
    // From the serialized ModelProto (a tokenizer's ".model" file). The error says what is wrong
    // with it.
    static Expected<SentencePieceEncoder, std::string>
    fromModelProto(std::span<const std::byte> modelProto);
    static Expected<SentencePieceEncoder, std::string> fromFile(const std::filesystem::path& path);

    // Nothing for an encoder made without a tokenizer.
    std::vector<int> encode(std::string_view utf8Text) const;

    // How many pieces (token ids) the tokenizer has.
    std::size_t size() const noexcept;

private:
    std::shared_ptr<const sentencepiece::SentencePieceProcessor> processor_;
};

} // namespace quillo::speech
