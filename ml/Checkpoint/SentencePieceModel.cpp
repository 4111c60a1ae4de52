#include "ml/Checkpoint/SentencePieceModel.hpp"

#include "ml/Weights/ByteReader.hpp"

#include <sentencepiece_processor.h>

#include <exception>
#include <optional>
#include <string_view>

namespace quillo::ml {

namespace {

using Processor = sentencepiece::SentencePieceProcessor;

std::string_view asText(std::span<const std::byte> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The library's reason without the source location it prefixes to some ("./src/x.cc(12) [...]").
std::string reasonOf(const sentencepiece::util::Status& status) {
    std::string_view message = status.error_message();
    if (message.starts_with("./") || message.starts_with("src/")) {
        const auto end = message.find("] ");
        message = end == std::string_view::npos ? std::string_view{} : message.substr(end + 2);
    }
    return std::string(message);
}

// The library's status as the text we show: the faults a damaged file commonly has in our
// words, any other in the library's.
std::string describe(const sentencepiece::util::Status& status) {
    const auto reason = reasonOf(status);
    const std::string_view message = status.error_message();
    if (message.find("ParseFromArray") != std::string_view::npos) {
        return "tokenizer model: the file is not a SentencePiece model, or it is cut short";
    }
    if (reason.starts_with("unk is not defined")) {
        return "tokenizer model: there is no unknown piece";
    }
    if (reason.starts_with("unk is already defined")) {
        return "tokenizer model: there is more than one unknown piece";
    }
    if (reason.starts_with("piece must not be empty")) {
        return "tokenizer model: a piece is empty";
    }
    if (reason.empty()) {
        return "tokenizer model: the SentencePiece library refuses it";
    }
    return "tokenizer model: " + reason;
}

// The library trusts a tokenizer's normalisation rules: a trie whose units point outside it is
// read out of bounds when text is encoded. So before loading, the rules of the normaliser and
// of the denormaliser (the ModelProto's fields 3 and 5, each with its rules in field 2) are
// checked: a little-endian trie size, the double-array trie, then the NUL-terminated
// replacement strings its leaves point into.

std::optional<std::uint64_t> readVarint(ByteReader& reader) {
    std::uint64_t value = 0;
    for (unsigned shift = 0; shift < 64; shift += 7) {
        const auto byte = reader.read<std::uint8_t>();
        if (!byte) {
            return std::nullopt;
        }
        value |= static_cast<std::uint64_t>(*byte & 0x7FU) << shift;
        if ((*byte & 0x80U) == 0) {
            return value;
        }
    }
    return std::nullopt;
}

// The payload of each length-delimited field `number` of a message; nothing past a fault (the
// library reports those).
std::vector<std::span<const std::byte>> messageFields(std::span<const std::byte> message,
                                                      std::uint64_t number) {
    std::vector<std::span<const std::byte>> found;
    ByteReader reader(message);
    while (!reader.atEnd()) {
        const auto key = readVarint(reader);
        if (!key) {
            break;
        }
        std::optional<std::span<const std::byte>> payload;
        switch (*key & 7U) {
        case 0:
            payload = readVarint(reader) ? std::span<const std::byte>{} : payload;
            break;
        case 1:
            payload = reader.take(8);
            break;
        case 5:
            payload = reader.take(4);
            break;
        case 2:
            if (const auto length = readVarint(reader); length && *length <= reader.remaining()) {
                payload = reader.take(static_cast<std::size_t>(*length));
            }
            break;
        default:
            break;
        }
        if (!payload) {
            break;
        }
        if ((*key >> 3U) == number && (*key & 7U) == 2) {
            found.push_back(*payload);
        }
    }
    return found;
}

// Where the trie's unit `unit` sends a search next, as the double-array trie computes it.
std::uint32_t childBase(std::uint32_t position, std::uint32_t unit) {
    return position ^ ((unit >> 10U) << ((unit & (1U << 9U)) >> 6U));
}

std::optional<std::string> rulesFault(std::span<const std::byte> rules) {
    if (rules.empty()) {
        return std::nullopt;
    }
    ByteReader reader(rules);
    const auto trieSize = reader.read<std::uint32_t>();
    if (!trieSize) {
        return "the normalisation rules are cut short";
    }
    if (*trieSize > reader.remaining()) {
        return "the normalisation rules' trie of " + std::to_string(*trieSize) +
               " bytes does not fit their " + std::to_string(rules.size()) + " bytes";
    }
    std::vector<std::uint32_t> units(*trieSize / 4);
    for (auto& unit : units) {
        unit = *reader.read<std::uint32_t>();
    }
    (void)reader.take(*trieSize % 4);
    if (units.empty()) {
        return std::string("the normalisation rules' trie points outside itself");
    }
    const auto replacements = reader.remaining();
    if (replacements > 0 && rules.back() != std::byte{0}) {
        return std::string("the normalisation rules' last replacement is not terminated");
    }
    // A search starts at the root and only ever moves to a unit whose label is a byte (the top
    // bit clear), to any of the 256 units its offset points to; a leaf's value names the start
    // of a replacement.
    for (std::size_t position = 0; position < units.size(); ++position) {
        const auto unit = units[position];
        if (position != 0 && (unit & (1U << 31U)) != 0) {
            continue;
        }
        const auto base = childBase(static_cast<std::uint32_t>(position), unit);
        if ((base | 0xFFU) >= units.size()) {
            return std::string("the normalisation rules' trie points outside itself");
        }
        if (position != 0 && (unit & (1U << 8U)) != 0 &&
            (units[base] & 0x7FFFFFFFU) >= replacements) {
            return std::string("a normalisation rule points outside the replacements");
        }
    }
    return std::nullopt;
}

std::optional<std::string> normalisationFault(std::span<const std::byte> modelProto) {
    for (const std::uint64_t spec : {3U, 5U}) {
        for (const auto message : messageFields(modelProto, spec)) {
            for (const auto rules : messageFields(message, 2)) {
                if (auto fault = rulesFault(rules)) {
                    return fault;
                }
            }
        }
    }
    return std::nullopt;
}

// Loads `modelProto` into `processor`; the fault, if any, as our text. The library reports
// most faults as a status but lets its piece index's exceptions escape (a piece holding NUL
// bytes cannot be indexed).
std::optional<std::string> load(Processor& processor, std::span<const std::byte> modelProto) {
    try {
        const auto status = processor.LoadFromSerializedProto(asText(modelProto));
        return status.ok() ? std::nullopt : std::optional(describe(status));
    } catch (const std::exception& error) {
        std::string_view reason = error.what();
        if (const auto at = reason.find("exception: "); at != std::string_view::npos) {
            reason.remove_prefix(at + std::string_view("exception: ").size());
        }
        return "tokenizer model: the pieces cannot be indexed: " + std::string(reason);
    }
}

// Whether `piece` is one UTF-8 character (or a stray byte).
bool isOneCharacter(const std::string& piece) {
    static constexpr std::size_t byHighNibble[16] = {1, 1, 1, 1, 1, 1, 1, 1,
                                                     1, 1, 1, 1, 2, 2, 3, 4};
    return piece.empty() ||
           byHighNibble[static_cast<unsigned char>(piece.front()) >> 4U] >= piece.size();
}

} // namespace

Expected<std::shared_ptr<const Processor>, std::string>
loadSentencePieceModel(std::span<const std::byte> modelProto) {
    if (auto fault = normalisationFault(modelProto)) {
        return Unexpected{"tokenizer model: " + *fault};
    }
    auto processor = std::make_shared<Processor>();
    if (auto fault = load(*processor, modelProto)) {
        return Unexpected{std::move(*fault)};
    }
    return std::shared_ptr<const Processor>(std::move(processor));
}

Expected<std::vector<SentencePiece>, std::string>
readSentencePieces(std::span<const std::byte> modelProto) {
    auto loaded = loadSentencePieceModel(modelProto);
    if (!loaded) {
        return Unexpected{loaded.error()};
    }
    const auto& processor = **loaded;
    // The library only says which pieces are user-defined by keeping them when the vocabulary
    // is narrowed: with no piece allowed, every normal piece longer than one character becomes
    // unused and the user-defined ones stay. Word and character models cannot be narrowed.
    Processor narrowed;
    const bool canNarrow =
        !load(narrowed, modelProto) && narrowed.SetVocabulary(std::vector<std::string_view>{}).ok();
    std::vector<SentencePiece> pieces;
    pieces.reserve(static_cast<std::size_t>(processor.GetPieceSize()));
    for (int id = 0; id < processor.GetPieceSize(); ++id) {
        SentencePiece piece{processor.IdToPiece(id), processor.GetScore(id)};
        if (processor.IsUnknown(id)) {
            piece.type = SentencePiece::Type::Unknown;
        } else if (processor.IsControl(id)) {
            piece.type = SentencePiece::Type::Control;
        } else if (processor.IsByte(id)) {
            piece.type = SentencePiece::Type::Byte;
        } else if (processor.IsUnused(id)) {
            piece.type = SentencePiece::Type::Unused;
        } else if (canNarrow && !narrowed.IsUnused(id) && !isOneCharacter(piece.piece)) {
            piece.type = SentencePiece::Type::UserDefined;
        }
        pieces.push_back(std::move(piece));
    }
    return pieces;
}

} // namespace quillo::ml
