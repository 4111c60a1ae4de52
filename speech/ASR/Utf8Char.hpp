#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quillo::speech {

// The UTF-8 character at the start of a text as SentencePiece reads it: its byte length (1 for
// a malformed, overlong, surrogate or cut-off sequence) and whether it is well formed.
struct Utf8Char {
    std::size_t length = 1;
    bool valid = false;
};

inline Utf8Char decodeUtf8Char(std::string_view text) noexcept {
    if (text.empty()) {
        return {0, false};
    }
    auto byte = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(text[i]));
    };
    auto trail = [&](std::size_t i) { return (byte(i) & 0xC0U) == 0x80U; };
    auto usable = [](std::uint32_t cp) {
        return cp < 0xD800U || (cp >= 0xE000U && cp <= 0x10FFFFU);
    };
    const auto lead = byte(0);
    if (lead < 0x80U) {
        return {1, true};
    }
    if ((lead & 0xE0U) == 0xC0U && text.size() >= 2 && trail(1)) {
        const auto cp = ((lead & 0x1FU) << 6U) | (byte(1) & 0x3FU);
        return cp >= 0x80U ? Utf8Char{2, true} : Utf8Char{};
    }
    if ((lead & 0xF0U) == 0xE0U && text.size() >= 3 && trail(1) && trail(2)) {
        const auto cp = ((lead & 0x0FU) << 12U) | ((byte(1) & 0x3FU) << 6U) | (byte(2) & 0x3FU);
        return cp >= 0x800U && usable(cp) ? Utf8Char{3, true} : Utf8Char{};
    }
    if ((lead & 0xF8U) == 0xF0U && text.size() >= 4 && trail(1) && trail(2) && trail(3)) {
        const auto cp = ((lead & 0x07U) << 18U) | ((byte(1) & 0x3FU) << 12U) |
                        ((byte(2) & 0x3FU) << 6U) | (byte(3) & 0x3FU);
        return cp >= 0x10000U && usable(cp) ? Utf8Char{4, true} : Utf8Char{};
    }
    return {};
}

// How far SentencePiece steps for the character at the start of `text` when splitting it: the
// length its lead byte announces, clipped to the text (continuation bytes step by one).
inline std::size_t leadByteLength(std::string_view text) noexcept {
    if (text.empty()) {
        return 0;
    }
    static constexpr std::size_t byHighNibble[16] = {1, 1, 1, 1, 1, 1, 1, 1,
                                                     1, 1, 1, 1, 2, 2, 3, 4};
    const auto length = byHighNibble[static_cast<unsigned char>(text[0]) >> 4U];
    return length < text.size() ? length : text.size();
}

} // namespace quillo::speech
