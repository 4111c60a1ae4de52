/*
 * Builds a dense, id-indexed piece table from a vocabulary map with optional stored types and
 * scores, and turns token ids back into text. make fills the table and types each untyped piece by
 * its shape; parseStored reads the stored types and scores from JSON. surfaces walks the ids once,
 * turning "▁" into a space in ordinary pieces and gathering consecutive byte pieces into a buffer
 * that is decoded as UTF-8 when the run ends. text joins those surfaces and trims the ends.
 */
#include "speech/Tokenizer/PieceTable.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace quillo::speech {
namespace {

const std::string wordBoundary = "\u2581";
const std::string replacementCharacter = "\uFFFD";

bool isByteShape(const std::string& piece) {
    // Exactly "<0xHH>" with two hex digits, the only shape surfaces can turn into a byte.
    return piece.size() == 6 && piece.starts_with("<0x") && piece.ends_with('>') &&
           std::isxdigit(static_cast<unsigned char>(piece[3])) != 0 &&
           std::isxdigit(static_cast<unsigned char>(piece[4])) != 0;
}

PieceTable::Type typeByShape(const std::string& piece) {
    if (piece == "<unk>") {
        return PieceTable::Type::Unknown;
    }
    if (isByteShape(piece)) {
        return PieceTable::Type::Byte;
    }
    // The size check keeps "<>" as normal text.
    if (piece.size() > 2 && piece.front() == '<' && piece.back() == '>') {
        return PieceTable::Type::Control;
    }
    return PieceTable::Type::Normal;
}

// The length of the well-formed UTF-8 character at the start of `bytes`, or 0: no overlong
// forms, no surrogates, nothing past U+10FFFF.
std::size_t characterLength(std::span<const unsigned char> bytes) {
    // True when at least n bytes remain and bytes 1 to n-1 are all continuation bytes (10xxxxxx).
    const auto continuation = [&](std::size_t n) {
        if (bytes.size() < n) {
            return false;
        }
        return std::all_of(bytes.begin() + 1, bytes.begin() + static_cast<std::ptrdiff_t>(n),
                           [](unsigned char b) { return (b & 0xC0) == 0x80; });
    };
    const unsigned char lead = bytes[0];
    if (lead < 0x80) {
        return 1;
    }
    // Example: C0 80 decodes to 0, an overlong form below 0x80, so it gives 0, and each byte then
    // becomes U+FFFD on its own.
    if ((lead & 0xE0) == 0xC0 && continuation(2)) {
        const unsigned code = ((lead & 0x1Fu) << 6) | (bytes[1] & 0x3Fu);
        return code >= 0x80 ? 2 : 0;
    }
    if ((lead & 0xF0) == 0xE0 && continuation(3)) {
        const unsigned code =
            ((lead & 0x0Fu) << 12) | ((bytes[1] & 0x3Fu) << 6) | (bytes[2] & 0x3Fu);
        return code >= 0x800 && (code < 0xD800 || code > 0xDFFF) ? 3 : 0;
    }
    if ((lead & 0xF8) == 0xF0 && continuation(4)) {
        const unsigned code = ((lead & 0x07u) << 18) | ((bytes[1] & 0x3Fu) << 12) |
                              ((bytes[2] & 0x3Fu) << 6) | (bytes[3] & 0x3Fu);
        return code >= 0x10000 && code <= 0x10FFFF ? 4 : 0;
    }
    return 0;
}

// A run of byte pieces as text: each well-formed character as it is, each other byte U+FFFD.
std::string decodeBytes(std::span<const unsigned char> bytes) {
    std::string text;
    while (!bytes.empty()) {
        const auto length = characterLength(bytes);
        // An invalid byte is replaced and skipped alone, so a valid character after it in the run
        // still decodes.
        if (length == 0) {
            text += replacementCharacter;
            bytes = bytes.subspan(1);
        } else {
            text.append(reinterpret_cast<const char*>(bytes.data()), length);
            bytes = bytes.subspan(length);
        }
    }
    return text;
}

std::string withSpaces(std::string text) {
    for (auto at = text.find(wordBoundary); at != std::string::npos;
         at = text.find(wordBoundary, at + 1)) {
        text.replace(at, wordBoundary.size(), " ");
    }
    return text;
}

} // namespace

PieceTable PieceTable::make(const std::map<int, std::string>& vocabulary,
                            std::span<const Type> types, std::span<const float> scores) {
    PieceTable table;
    // An empty vocabulary, or one whose largest id is negative (so all are), gives an empty table.
    if (vocabulary.empty()) {
        return table;
    }
    const auto last = vocabulary.rbegin()->first;
    if (last < 0) {
        return table;
    }
    // Ids the vocabulary skips stay control pieces: they add nothing to the text.
    table.pieces_.assign(static_cast<std::size_t>(last) + 1, Piece{"", 0.0f, Type::Control});
    for (const auto& [id, text] : vocabulary) {
        if (id < 0) {
            continue;
        }
        const auto index = static_cast<std::size_t>(id);
        auto& piece = table.pieces_[index];
        piece.text = text;
        // Types and scores are indexed by id, so a shorter stored array covers only the first ids;
        // later ones fall back to their shape and a zero score.
        piece.type = index < types.size() ? types[index] : typeByShape(text);
        piece.score = index < scores.size() ? scores[index] : 0.0f;
        if (piece.type == Type::Byte && !isByteShape(text)) {
            piece.type = Type::Control; // a byte piece must name its byte
        }
    }
    return table;
}

Expected<PieceTable::Stored, std::string> PieceTable::parseStored(const std::string& json) {
    // With exceptions off, bad JSON yields a discarded value instead of throwing.
    const auto document = nlohmann::json::parse(json, nullptr, false);
    if (document.is_discarded() || !document.is_object()) {
        return Unexpected{std::string("the piece types are not a JSON object")};
    }
    const auto types = document.find("piece_types");
    const auto scores = document.find("piece_scores");
    if (types == document.end() || !types->is_array() || scores == document.end() ||
        !scores->is_array() || types->size() != scores->size()) {
        return Unexpected{
            std::string("\"piece_types\" and \"piece_scores\" must be arrays of one length")};
    }
    Stored stored;
    stored.types.reserve(types->size());
    stored.scores.reserve(scores->size());
    for (const auto& type : *types) {
        // Only 1 to 6 are accepted before the integer is cast straight to Type.
        if (!type.is_number_integer() || type.get<int>() < 1 || type.get<int>() > 6) {
            return Unexpected{std::string("a piece type is not one of SentencePiece's (1-6)")};
        }
        stored.types.push_back(static_cast<Type>(type.get<int>()));
    }
    for (const auto& score : *scores) {
        if (!score.is_number()) {
            return Unexpected{std::string("a piece score is not a number")};
        }
        stored.scores.push_back(score.get<float>());
    }
    return stored;
}

const PieceTable::Piece* PieceTable::find(int id) const noexcept {
    // Ids can be negative or past the table; both give null rather than an out-of-range index.
    if (id < 0 || static_cast<std::size_t>(id) >= pieces_.size()) {
        return nullptr;
    }
    return &pieces_[static_cast<std::size_t>(id)];
}

std::vector<std::string> PieceTable::surfaces(std::span<const int> ids) const {
    std::vector<std::string> out(ids.size());
    std::vector<unsigned char> run; // the bytes of the byte pieces since the last other piece
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto* piece = find(ids[i]);
        if (piece == nullptr) {
            continue;
        }
        switch (piece->type) {
        case Type::Byte:
            // The two hex digits after "<0x" give the byte; make keeps only pieces of that shape
            // typed Byte.
            run.push_back(
                static_cast<unsigned char>(std::stoi(piece->text.substr(3, 2), nullptr, 16)));
            break;
        case Type::Normal:
        case Type::UserDefined:
        case Type::Unused:
            out[i] = withSpaces(piece->text);
            break;
        case Type::Unknown:
        case Type::Control:
            break;
        }
        // A run ends at the last id, at an id outside the table or at any non-byte piece. Its
        // decoded text goes to the run's last byte token, so three byte pieces forming one
        // character give "", "" and the character.
        const bool runEnds = i + 1 == ids.size() || find(ids[i + 1]) == nullptr ||
                             find(ids[i + 1])->type != Type::Byte;
        if (!run.empty() && runEnds) {
            out[i] += decodeBytes(run);
            run.clear();
        }
    }
    return out;
}

std::string PieceTable::text(std::span<const int> ids) const {
    std::string joined;
    for (const auto& surface : surfaces(ids)) {
        joined += surface;
    }
    // Only spaces and tabs are trimmed, so the space from a leading "▁" disappears.
    const auto first = joined.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return {};
    }
    return joined.substr(first, joined.find_last_not_of(" \t") - first + 1);
}

} // namespace quillo::speech
