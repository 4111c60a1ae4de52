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

std::string text(const Field& field) {
    return {reinterpret_cast<const char*>(field.bytes.data()), field.bytes.size()};
}

// Reads the settings of one nested message (trainer or normalizer spec) field by field.
template <typename OnField>
Expected<void, std::string> readMessage(std::span<const std::byte> message, const char* what,
                                        OnField onField) {
    ByteReader reader(message);
    while (true) {
        auto field = readField(reader);
        if (!field) {
            return Unexpected{std::string(what) + ": " + field.error()};
        }
        if (!*field) {
            return {};
        }
        if (auto read = onField(**field); !read) {
            return Unexpected{std::string(what) + ": " + read.error()};
        }
    }
}

Expected<void, std::string> readTrainerField(const Field& f, SentencePieceModel& model) {
    if (f.wire != Varint) {
        return {};
    }
    if (f.number == 3) {
        if (f.varint < 1 || f.varint > 4) {
            return Unexpected{"the model type " + std::to_string(f.varint) + " is unknown"};
        }
        model.algorithm = static_cast<SentencePieceModel::Algorithm>(f.varint);
    } else if (f.number == 24) {
        model.treatWhitespaceAsSuffix = f.varint != 0;
    } else if (f.number == 35) {
        model.byteFallback = f.varint != 0;
    }
    return {};
}

Expected<void, std::string> readNormalizerField(const Field& f, SentencePieceNormalizerSpec& spec) {
    if (f.wire == LengthDelimited) {
        if (f.number == 1) {
            spec.name = text(f);
        } else if (f.number == 2) {
            spec.precompiledCharsmap = text(f);
        }
    } else if (f.wire == Varint) {
        if (f.number == 3) {
            spec.addDummyPrefix = f.varint != 0;
        } else if (f.number == 4) {
            spec.removeExtraWhitespaces = f.varint != 0;
        } else if (f.number == 5) {
            spec.escapeWhitespaces = f.varint != 0;
        }
    }
    return {};
}

Expected<void, std::string> readModelField(const Field& f, SentencePieceModel& model) {
    if (f.number < 1 || f.number > 3) {
        return {};
    }
    if (f.wire != LengthDelimited) {
        return Unexpected{"field " + std::to_string(f.number) + " is not a message"};
    }
    if (f.number == 1) {
        auto piece = readPiece(f.bytes);
        if (!piece) {
            return Unexpected{"piece " + std::to_string(model.pieces.size()) + ": " +
                              piece.error()};
        }
        model.pieces.push_back(std::move(*piece));
        return {};
    }
    if (f.number == 2) {
        return readMessage(f.bytes, "trainer spec",
                           [&](const Field& g) { return readTrainerField(g, model); });
    }
    return readMessage(f.bytes, "normalizer spec",
                       [&](const Field& g) { return readNormalizerField(g, model.normalizer); });
}

} // namespace

Expected<SentencePieceModel, std::string>
readSentencePieceModel(std::span<const std::byte> modelProto) {
    SentencePieceModel model;
    auto read = readMessage(modelProto, "tokenizer model",
                            [&](const Field& f) { return readModelField(f, model); });
    if (!read) {
        return Unexpected{read.error()};
    }
    if (model.pieces.empty()) {
        return Unexpected{std::string("tokenizer model holds no pieces")};
    }
    return model;
}

Expected<std::vector<SentencePiece>, std::string>
readSentencePieces(std::span<const std::byte> modelProto) {
    auto model = readSentencePieceModel(modelProto);
    if (!model) {
        return Unexpected{model.error()};
    }
    return std::move(model->pieces);
}

} // namespace quillo::ml
