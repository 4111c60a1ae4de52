#include "ml/Checkpoint/SentencePieceModel.hpp"

#include "ml/ByteReader.hpp"

#include <bit>
#include <optional>

namespace quillo::ml {

namespace {

enum WireType : std::uint8_t { Varint = 0, Fixed64 = 1, LengthDelimited = 2, Fixed32 = 5 };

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

struct Field {
    std::uint64_t number = 0;
    WireType wire = Varint;
    std::uint64_t varint = 0;         // Varint, Fixed32 and Fixed64 values
    std::span<const std::byte> bytes; // LengthDelimited payloads
};

// Reads one field of a protobuf message; nothing on a clean end, an error text when broken.
Expected<std::optional<Field>, std::string> readField(ByteReader& reader) {
    if (reader.atEnd()) {
        return std::optional<Field>{};
    }
    const auto key = readVarint(reader);
    if (!key) {
        return Unexpected{std::string("a field key is cut short")};
    }
    Field field;
    field.number = *key >> 3U;
    const auto wire = static_cast<std::uint8_t>(*key & 7U);
    std::optional<std::uint64_t> value;
    switch (wire) {
    case Varint:
        value = readVarint(reader);
        break;
    case Fixed64:
        value = reader.read<std::uint64_t>();
        break;
    case Fixed32:
        value = reader.read<std::uint32_t>();
        break;
    case LengthDelimited: {
        const auto length = readVarint(reader);
        if (length && *length <= reader.remaining()) {
            field.bytes = *reader.take(static_cast<std::size_t>(*length));
            value = *length;
        }
        break;
    }
    default:
        return Unexpected{"field " + std::to_string(field.number) +
                          " has the unsupported wire type " + std::to_string(wire)};
    }
    if (!value) {
        return Unexpected{"field " + std::to_string(field.number) + " is cut short"};
    }
    field.wire = static_cast<WireType>(wire);
    field.varint = *value;
    return std::optional<Field>{field};
}

Expected<SentencePiece, std::string> readPiece(std::span<const std::byte> message) {
    SentencePiece piece;
    ByteReader reader(message);
    while (true) {
        auto field = readField(reader);
        if (!field) {
            return Unexpected{field.error()};
        }
        if (!*field) {
            return piece;
        }
        const auto& f = **field;
        if (f.number == 1 && f.wire == LengthDelimited) {
            piece.piece.assign(reinterpret_cast<const char*>(f.bytes.data()), f.bytes.size());
        } else if (f.number == 2 && f.wire == Fixed32) {
            piece.score = std::bit_cast<float>(static_cast<std::uint32_t>(f.varint));
        } else if (f.number == 3 && f.wire == Varint) {
            if (f.varint < 1 || f.varint > 6) {
                return Unexpected{"a piece has the unknown type " + std::to_string(f.varint)};
            }
            piece.type = static_cast<SentencePiece::Type>(f.varint);
        }
    }
}

} // namespace

Expected<std::vector<SentencePiece>, std::string>
readSentencePieces(std::span<const std::byte> modelProto) {
    std::vector<SentencePiece> pieces;
    ByteReader reader(modelProto);
    while (true) {
        auto field = readField(reader);
        if (!field) {
            return Unexpected{"tokenizer model: " + field.error()};
        }
        if (!*field) {
            break;
        }
        if ((*field)->number != 1) {
            continue;
        }
        if ((*field)->wire != LengthDelimited) {
            return Unexpected{std::string("tokenizer model: a piece is not a message")};
        }
        auto piece = readPiece((*field)->bytes);
        if (!piece) {
            return Unexpected{"tokenizer model: piece " + std::to_string(pieces.size()) + ": " +
                              piece.error()};
        }
        pieces.push_back(std::move(*piece));
    }
    if (pieces.empty()) {
        return Unexpected{std::string("tokenizer model holds no pieces")};
    }
    return pieces;
}

} // namespace quillo::ml
