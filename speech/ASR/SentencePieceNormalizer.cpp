/*
 * Decodes the model's precompiled character rules into a double-array trie and a pool of
 * replacement strings, then normalises text one prefix at a time. normalizePrefix picks, in order,
 * a user-defined piece kept as is, the longest trie rule, or one UTF-8 character, and normalize
 * strings these results together. normalize also skips leading blanks, collapses runs of spaces
 * and strips trailing ones when removeExtraWhitespaces is set, and puts the dummy space before the
 * text or, in suffix mode, after it. make must have built the object for any rules to apply; a
 * default-made one only passes characters through.
 */
#include "speech/ASR/SentencePieceNormalizer.hpp"

#include "speech/ASR/Utf8Char.hpp"

#include <cstring>

namespace quillo::speech {

namespace {

constexpr std::string_view spaceSymbol = "\xE2\x96\x81"; // "▁"
constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

// A double-array trie unit: whether a value hangs below it, its label and its child offset.
constexpr bool hasLeaf(std::uint32_t unit) noexcept {
    return ((unit >> 8U) & 1U) != 0;
}
constexpr std::uint32_t valueOf(std::uint32_t unit) noexcept {
    return unit & 0x7FFFFFFFU;
}
constexpr std::uint32_t labelOf(std::uint32_t unit) noexcept {
    return unit & 0x800000FFU;
}
constexpr std::uint32_t offsetOf(std::uint32_t unit) noexcept {
    return (unit >> 10U) << ((unit & (1U << 9U)) >> 6U);
}

} // namespace

// The blob holds a 4-byte trie length in bytes, read in host byte order, then the trie units, then
// the replacement strings. For example, a 12-byte blob whose length field is 8 gives two trie
// units and an empty pool, which becomes a single NUL.
Expected<SentencePieceNormalizer, std::string>
SentencePieceNormalizer::make(const ml::SentencePieceNormalizerSpec& spec,
                              bool treatWhitespaceAsSuffix, UserDefinedPieces userDefined) {
    SentencePieceNormalizer normalizer;
    normalizer.spec_ = spec;
    normalizer.whitespaceAsSuffix_ = treatWhitespaceAsSuffix;
    normalizer.userDefined_ = std::move(userDefined);
    const std::string& blob = spec.precompiledCharsmap;
    if (!blob.empty()) {
        std::uint32_t trieSize = 0;
        // A blob of four bytes or fewer has no room for any trie unit, so it is refused rather
        // than read past its end.
        if (blob.size() <= sizeof(trieSize)) {
            return Unexpected{std::string("the normalisation rules are cut short")};
        }
        std::memcpy(&trieSize, blob.data(), sizeof(trieSize));
        // The length must fit in the bytes after the field and be a whole number of 32-bit units,
        // or the copy below would overrun the blob.
        if (trieSize > blob.size() - sizeof(trieSize) || trieSize % sizeof(std::uint32_t) != 0) {
            return Unexpected{"the normalisation rules' trie size " + std::to_string(trieSize) +
                              " does not fit their " + std::to_string(blob.size()) + " bytes"};
        }
        normalizer.trie_.resize(trieSize / sizeof(std::uint32_t));
        std::memcpy(normalizer.trie_.data(), blob.data() + sizeof(trieSize), trieSize);
        normalizer.replacements_ = blob.substr(sizeof(trieSize) + trieSize);
        // Every lookup stops at a NUL; one at the very end keeps a broken file in bounds.
        normalizer.replacements_.push_back('\0');
    }
    normalizer.spec_.precompiledCharsmap.clear(); // decoded above; keep one copy
    return normalizer;
}

std::pair<std::size_t, std::uint32_t>
SentencePieceNormalizer::longestRule(std::string_view text) const noexcept {
    std::pair<std::size_t, std::uint32_t> best{0, 0};
    if (trie_.empty()) {
        return best;
    }
    // Starts at the root's child offset; each byte is XORed into the index, and the unit found
    // there must carry that byte as its label. Every index is range-checked, so a malformed trie
    // ends the walk instead of reading out of bounds.
    std::size_t node = offsetOf(trie_[0]);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto label = static_cast<unsigned char>(text[i]);
        node ^= label;
        if (node >= trie_.size()) {
            break;
        }
        const auto unit = trie_[node];
        if (labelOf(unit) != label) {
            break;
        }
        node ^= offsetOf(unit);
        if (node >= trie_.size()) {
            break;
        }
        // A leaf below this node records a match, and its value is read from the child unit. The
        // walk goes on, so the longest match wins.
        if (hasLeaf(unit)) {
            best = {i + 1, valueOf(trie_[node])};
        }
    }
    return best;
}

std::pair<std::string_view, std::size_t>
SentencePieceNormalizer::normalizePrefix(std::string_view text) const {
    // User-defined pieces are tried first, so rules never rewrite them.
    if (const auto length = userDefined_.longestPrefix(text); length > 0) {
        return {text.substr(0, length), length};
    }
    if (const auto [length, value] = longestRule(text); length > 0) {
        // A value past the pool is clamped to the final NUL, which gives an empty replacement.
        const auto offset = value < replacements_.size() ? value : replacements_.size() - 1;
        // The replacement runs from the offset up to the next NUL in the pool.
        return {std::string_view(replacements_.c_str() + offset), length};
    }
    const auto character = decodeUtf8Char(text);
    // An invalid byte consumes exactly one input byte and is replaced, so decoding always makes
    // progress.
    if (!character.valid) {
        return {replacementCharacter, 1};
    }
    return {text.substr(0, character.length), character.length};
}

void SentencePieceNormalizer::appendSpace(std::string& out) const {
    out += spec_.escapeWhitespaces ? spaceSymbol : std::string_view(" ");
}

std::string SentencePieceNormalizer::normalize(std::string_view text) const {
    std::string out;
    if (spec_.removeExtraWhitespaces) {
        // Leading input is skipped only while each prefix normalises to exactly one space. A
        // prefix that normalises to two spaces ends the skipping.
        while (!text.empty()) {
            const auto [normalized, consumed] = normalizePrefix(text);
            if (normalized != " ") {
                break;
            }
            text.remove_prefix(consumed);
        }
    }
    // Empty or all-blank input yields an empty string, with no dummy space.
    if (text.empty()) {
        return out;
    }
    if (!whitespaceAsSuffix_ && spec_.addDummyPrefix) {
        appendSpace(out);
    }
    // Starting as true also strips leading spaces from the first replacement. Example with
    // escaping and a dummy prefix: "  a  b " becomes "▁a▁b" once trailing spaces are cut.
    bool previousWasSpace = spec_.removeExtraWhitespaces;
    while (!text.empty()) {
        auto [normalized, consumed] = normalizePrefix(text);
        if (previousWasSpace) {
            while (normalized.starts_with(' ')) {
                normalized.remove_prefix(1);
            }
        }
        if (!normalized.empty()) {
            for (const char c : normalized) {
                if (c == ' ' && spec_.escapeWhitespaces) {
                    out += spaceSymbol;
                } else {
                    out += c;
                }
            }
            // Prefixes that normalise to nothing leave the flag as it was, so spaces on either
            // side of them still collapse.
            previousWasSpace = normalized.ends_with(' ');
        }
        text.remove_prefix(consumed);
        if (!spec_.removeExtraWhitespaces) {
            previousWasSpace = false;
        }
    }
    // Trailing spaces are cut before a suffix dummy space is added, so that dummy space survives.
    if (spec_.removeExtraWhitespaces) {
        const auto space = spec_.escapeWhitespaces ? spaceSymbol : std::string_view(" ");
        while (std::string_view(out).ends_with(space)) {
            out.resize(out.size() - space.size());
        }
    }
    if (whitespaceAsSuffix_ && spec_.addDummyPrefix) {
        appendSpace(out);
    }
    return out;
}

} // namespace quillo::speech
