// Feeds arbitrary bytes to the tokenizer as a SentencePiece model and, when it loads, encodes
// fixed texts (vocabulary-like, odd whitespace, broken UTF-8) and the input's own last bytes
// with it: our check of the normalisation rules must refuse every trie the library would follow
// out of bounds, whatever a damaged or hostile model file holds.

#include "speech/Tokenizer/SentencePieceEncoder.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto bytes = std::as_bytes(std::span(data, size));
    auto encoder = quillo::speech::SentencePieceEncoder::fromModelProto(bytes);
    if (!encoder) {
        return 0;
    }
    static constexpr std::string_view texts[] = {
        "",
        "   ",
        "Quillo",
        "Zoë Saldaña",
        "GPT-4o \t COVID-19",
        "東京🚀",
        "a\xFF"
        "b\xC3",
    };
    for (const auto text : texts) {
        (void)encoder->encode(text);
    }
    const auto tail = size < 64 ? size : 64;
    (void)encoder->encode(
        std::string_view(reinterpret_cast<const char*>(data + size - tail), tail));
    return 0;
}
