/*
 * Builds the written forms of vocabulary terms: whitespace collapsed into single spaces, and a
 * first letter capitalised. firstCodePoint decodes and validates the leading UTF-8 sequence, upper
 * maps it to upper case (ASCII directly, anything else through a private C.UTF-8 locale), and utf8
 * re-encodes the result in front of the untouched remaining bytes.
 */
#include "speech/Boosting/TermForms.hpp"

#include <locale.h>
#include <wctype.h>

#include <optional>

namespace quillo::speech {

namespace {

// The six ASCII whitespace characters. Bytes of multi-byte UTF-8 characters never match, so
// non-ASCII text passes through unchanged.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

struct CodePoint {
    char32_t value = 0;
    std::size_t length = 0; // bytes in UTF-8
};

// The first code point of UTF-8 text; nothing for an empty or malformed start.
std::optional<CodePoint> firstCodePoint(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    const auto lead = static_cast<unsigned char>(text[0]);
    std::size_t length = 0;
    char32_t value = 0;
    // ASCII is one byte and needs no further checks.
    if (lead < 0x80) {
        return CodePoint{lead, 1};
    }
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        value = lead & 0x07;
    } else {
        return std::nullopt;
    }
    // A sequence cut short by the end of the text is malformed.
    if (text.size() < length) {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[i]);
        if ((next & 0xC0) != 0x80) {
            return std::nullopt;
        }
        // Each continuation byte adds six bits. For "é" (C3 A9): the lead gives 0x03, then (0x03
        // << 6) | 0x29 = 0xE9.
        value = (value << 6) | (next & 0x3F);
    }
    // Rejects overlong encodings (C0 80 decodes to 0, below the 0x80 minimum for two bytes),
    // values beyond Unicode, and UTF-16 surrogates.
    constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < smallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return std::nullopt;
    }
    return CodePoint{value, length};
}

// Encodes a code point in one to four UTF-8 bytes, chosen by its range. It checks nothing, so it
// is only fed values from upper.
std::string utf8(char32_t value) {
    std::string out;
    if (value < 0x80) {
        out += static_cast<char>(value);
    } else if (value < 0x800) {
        out += static_cast<char>(0xC0 | (value >> 6));
        out += static_cast<char>(0x80 | (value & 0x3F));
    } else if (value < 0x10000) {
        out += static_cast<char>(0xE0 | (value >> 12));
        out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (value & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (value >> 18));
        out += static_cast<char>(0x80 | ((value >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (value & 0x3F));
    }
    return out;
}

// The C library's Unicode case table, whatever locale the process runs in: a locale object of our
// own, made once and kept for the life of the process (null where C.UTF-8 is not installed, and
// then only ASCII letters change).
locale_t unicodeLocale() {
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    return locale;
}

char32_t upper(char32_t value) {
    // ASCII letters are mapped without the locale, so they capitalise even where C.UTF-8 is
    // missing.
    if (value < 0x80) {
        return value >= U'a' && value <= U'z' ? value - (U'a' - U'A') : value;
    }
    const locale_t locale = unicodeLocale();
    if (locale == locale_t{}) {
        return value;
    }
    return static_cast<char32_t>(towupper_l(static_cast<wint_t>(value), locale));
}

} // namespace

std::string normalisedTerm(std::string_view term) {
    std::string out;
    out.reserve(term.size());
    bool pendingSpace = false;
    for (const char c : term) {
        if (isSpace(c)) {
            // Whitespace before the first character never sets the flag, so leading space is
            // dropped. Trailing space sets it, but nothing follows to write it, so it is dropped
            // too.
            pendingSpace = !out.empty();
            continue;
        }
        if (pendingSpace) {
            out += ' ';
            pendingSpace = false;
        }
        out += c;
    }
    return out;
}

std::string sentenceStartForm(std::string_view term) {
    const auto first = firstCodePoint(term);
    if (!first) {
        return std::string(term);
    }
    const char32_t capital = upper(first->value);
    // Nothing to capitalise, so the original bytes are returned as they are, not re-encoded.
    if (capital == first->value) {
        return std::string(term);
    }
    // Only the first code point's bytes are replaced. "élan" becomes the two bytes of "É" followed
    // by "lan".
    return utf8(capital) + std::string(term.substr(first->length));
}

} // namespace quillo::speech
