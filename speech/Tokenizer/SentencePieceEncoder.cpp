/*
 * Holds a loaded SentencePiece processor behind a shared const pointer. The two factories load it
 * from bytes or from a file, and encode and size read it, giving empty results when no processor
 * is held.
 */
#include "speech/Tokenizer/SentencePieceEncoder.hpp"

#include "ml/Checkpoint/SentencePieceModel.hpp"

#include <sentencepiece_processor.h>

#include <fstream>
#include <iterator>

namespace quillo::speech {

Expected<SentencePieceEncoder, std::string>
SentencePieceEncoder::fromModelProto(std::span<const std::byte> modelProto) {
    // Load errors come back as text and are passed on unchanged.
    auto processor = ml::loadSentencePieceModel(modelProto);
    if (!processor) {
        return Unexpected{processor.error()};
    }
    SentencePieceEncoder encoder;
    encoder.processor_ = std::move(*processor);
    return encoder;
}

Expected<SentencePieceEncoder, std::string>
SentencePieceEncoder::fromFile(const std::filesystem::path& path) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream) {
        return Unexpected{"cannot open the tokenizer " + path.string()};
    }
    // The whole file is read into memory because the model is parsed from one byte span.
    const std::string bytes{std::istreambuf_iterator<char>(stream), {}};
    if (stream.bad()) {
        return Unexpected{"cannot read the tokenizer " + path.string()};
    }
    auto encoder = fromModelProto(std::as_bytes(std::span(bytes)));
    if (!encoder) {
        // The path is prefixed so the message names which tokenizer failed.
        return Unexpected{path.string() + ": " + encoder.error()};
    }
    return encoder;
}

std::vector<int> SentencePieceEncoder::encode(std::string_view utf8Text) const {
    std::vector<int> ids;
    // The library refuses only a tokenizer that did not load, which an encoder never holds.
    if (processor_ == nullptr || !processor_->Encode(utf8Text, &ids).ok()) {
        return {};
    }
    return ids;
}

std::size_t SentencePieceEncoder::size() const noexcept {
    return processor_ == nullptr ? 0 : static_cast<std::size_t>(processor_->GetPieceSize());
}

} // namespace quillo::speech
