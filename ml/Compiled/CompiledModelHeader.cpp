/*
 * Turns a compiled model's header into bytes and back. encode writes the magic, version, network
 * kind, precision from version 2, the hyperparameters in the order of the field tables, the
 * durations, the weights size and the tensor table, and parse reads them in that same order. parse
 * checks each value's range as it reads, derives each tensor's byte size from its shape or packed
 * layout and requires the stored size to match. It also keeps every tensor aligned and inside
 * weightsSize, and rejects duplicate names and trailing bytes.
 */
#include "ml/Compiled/CompiledModelHeader.hpp"

#include "ml/Weights/ByteReader.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <set>

namespace quillo::ml {

namespace {

// The hyperparameters in the order they are stored. Adding one means a new format version.
constexpr std::array intFields{
    &ParakeetConfig::sampleRate,
    &ParakeetConfig::melBands,
    &ParakeetConfig::fftSize,
    &ParakeetConfig::windowLength,
    &ParakeetConfig::hopLength,
    &ParakeetConfig::modelDim,
    &ParakeetConfig::layers,
    &ParakeetConfig::heads,
    &ParakeetConfig::feedForwardDim,
    &ParakeetConfig::subsamplingFactor,
    &ParakeetConfig::subsamplingChannels,
    &ParakeetConfig::convKernelSize,
    &ParakeetConfig::predHidden,
    &ParakeetConfig::predLayers,
    &ParakeetConfig::jointHidden,
    &ParakeetConfig::vocabularySize,
    &ParakeetConfig::maxSymbolsPerStep,
};
constexpr std::array floatFields{&ParakeetConfig::preemphasis, &ParakeetConfig::logGuard};
constexpr std::array boolFields{&ParakeetConfig::normalizePerFeature, &ParakeetConfig::xscaling,
                                &ParakeetConfig::useBias};
// Each integer hyperparameter must lie in 1 through 2^24 = 16777216 and each duration in 0 through
// that; 64 durations, rank 8 and 1024-byte names are the other caps parse enforces.
constexpr std::int32_t largestHyperparameter = 1 << 24;
constexpr std::size_t maxDurations = 64;
constexpr std::size_t maxRank = 8;
constexpr std::size_t maxNameLength = 1024;
// name length, type, layout, rank, reserved, offset, size
constexpr std::size_t smallestTensorEntry = 2 + 1 + 1 + 1 + 1 + 8 + 8 + 1;

// Appends values to a growing byte buffer in the order they are put; put copies the object
// representation of T, so the header carries the host's byte order and type sizes. take moves the
// buffer out, leaving the writer empty.
class ByteWriter {
public:
    template <typename T>
    void put(T value) {
        putRaw(&value, sizeof(T));
    }
    void putText(std::string_view text) { putRaw(text.data(), text.size()); }
    void putLayout(const PackedLayout& layout) { layout.encode(bytes_); }
    std::vector<std::byte> take() { return std::move(bytes_); }

private:
    void putRaw(const void* data, std::size_t size) {
        const auto at = bytes_.size();
        bytes_.resize(at + size);
        // memcpy must not be given a null pointer, which an empty string_view may hold, even with
        // size zero.
        if (size > 0) {
            std::memcpy(bytes_.data() + at, data, size);
        }
    }

    std::vector<std::byte> bytes_;
};

Unexpected<CompiledModelError> malformed(const std::string& why) {
    return Unexpected{CompiledModelError{CompiledModelError::Kind::Malformed,
                                         "the model header is damaged: " + why}};
}

// Accepts every value from 0 up to DataType::Double's, treating that whole range as known types.
bool validType(std::uint8_t value) {
    return value <= static_cast<std::uint8_t>(DataType::Double);
}

// Packed tensors are weights a kernel reads in place: only the types they compute in.
bool packableType(DataType type) {
    return type == DataType::Float32 || type == DataType::BFloat16 || type == DataType::Int8;
}

// The bytes a packed tensor must have: its layout's extent, all of it inside the tensor.
std::optional<std::uint64_t> packedSize(const CompiledTensor& tensor, std::uint64_t elements) {
    const auto extent = tensor.packed->extent();
    std::uint64_t bytes = 0;
    if (!extent || !packableType(tensor.type) || tensor.packed->elementCount() < 0 ||
        static_cast<std::uint64_t>(tensor.packed->elementCount()) != elements ||
        __builtin_mul_overflow(*extent, elementSize(tensor.type), &bytes)) {
        return std::nullopt;
    }
    return bytes;
}

} // namespace

// Writes the fields in exactly the order parse reads them, with the precision word only from
// version 2. A layout is written only when tensor.packed is set, while parse reads one exactly
// when the layout byte is Packed, so the two must agree for the output to read back.
std::vector<std::byte> CompiledModelHeader::encode() const {
    ByteWriter out;
    out.putText(magic);
    out.put(version);
    out.put(static_cast<std::uint32_t>(kind));
    if (version >= 2) {
        out.put(static_cast<std::uint32_t>(precision));
    }
    for (auto field : intFields) {
        out.put(config.*field);
    }
    for (auto field : floatFields) {
        out.put(config.*field);
    }
    for (auto field : boolFields) {
        out.put(static_cast<std::uint8_t>(config.*field ? 1 : 0));
    }
    out.put(static_cast<std::uint32_t>(config.durations.size()));
    for (auto duration : config.durations) {
        out.put(duration);
    }
    out.put(weightsSize);
    out.put(static_cast<std::uint32_t>(tensors.size()));
    for (const auto& tensor : tensors) {
        out.put(static_cast<std::uint16_t>(tensor.name.size()));
        out.putText(tensor.name);
        out.put(static_cast<std::uint8_t>(tensor.type));
        out.put(static_cast<std::uint8_t>(tensor.layout));
        out.put(static_cast<std::uint8_t>(tensor.shape.size()));
        // Reserved byte; parse refuses any other value.
        out.put(std::uint8_t{0});
        for (auto extent : tensor.shape) {
            out.put(extent);
        }
        if (tensor.packed) {
            out.putLayout(*tensor.packed);
        }
        out.put(tensor.offset);
        out.put(tensor.size);
    }
    return out.take();
}

Expected<CompiledModelHeader, CompiledModelError>
CompiledModelHeader::parse(std::span<const std::byte> bytes) {
    // Reads in encode's order and returns at the first failure: wrong magic and unsupported
    // versions get their own kinds, and everything else is Malformed with a reason.
    ByteReader in(bytes);
    const auto foundMagic = in.takeString(magic.size());
    if (!foundMagic || *foundMagic != magic) {
        return Unexpected{CompiledModelError{CompiledModelError::Kind::WrongMagic,
                                             "the model header is not a Quillo compiled model"}};
    }
    const auto version = in.read<std::uint32_t>();
    if (!version) {
        return malformed("it is cut short");
    }
    if (*version < oldestReadableVersion || *version > formatVersion) {
        return Unexpected{
            CompiledModelError{CompiledModelError::Kind::UnsupportedVersion,
                               "the model header has format version " + std::to_string(*version) +
                                   "; this Quillo reads version " + std::to_string(formatVersion) +
                                   " (compile the model again)"}};
    }
    CompiledModelHeader header;
    header.version = *version;
    const auto kind = in.read<std::uint32_t>();
    if (!kind || !networkKindFromValue(*kind)) {
        return malformed("unknown network kind");
    }
    header.kind = *networkKindFromValue(*kind);
    // Headers older than version 2 have no precision word, so header.precision keeps its default.
    if (*version >= 2) {
        const auto precision = in.read<std::uint32_t>();
        if (!precision || *precision > static_cast<std::uint32_t>(Precision::Int8)) {
            return malformed("unknown precision");
        }
        header.precision = static_cast<Precision>(*precision);
    }

    for (auto field : intFields) {
        const auto value = in.read<std::int32_t>();
        if (!value || *value <= 0 || *value > largestHyperparameter) {
            return malformed("a hyperparameter is out of range");
        }
        header.config.*field = *value;
    }
    for (auto field : floatFields) {
        const auto value = in.read<float>();
        if (!value || !std::isfinite(*value) || *value < 0.0f) {
            return malformed("a front-end constant is out of range");
        }
        header.config.*field = *value;
    }
    for (auto field : boolFields) {
        const auto value = in.read<std::uint8_t>();
        if (!value || *value > 1) {
            return malformed("a flag is neither 0 nor 1");
        }
        header.config.*field = *value == 1;
    }
    const auto durationCount = in.read<std::uint32_t>();
    if (!durationCount || *durationCount == 0 || *durationCount > maxDurations) {
        return malformed("the duration list is out of range");
    }
    // Clears whatever durations the config starts with, so the result holds only the stored list.
    header.config.durations.clear();
    for (std::uint32_t i = 0; i < *durationCount; ++i) {
        const auto duration = in.read<std::int32_t>();
        if (!duration || *duration < 0 || *duration > largestHyperparameter) {
            return malformed("a duration is out of range");
        }
        header.config.durations.push_back(*duration);
    }

    const auto weightsSize = in.read<std::uint64_t>();
    const auto count = in.read<std::uint32_t>();
    if (!weightsSize || !count) {
        return malformed("it is cut short");
    }
    header.weightsSize = *weightsSize;
    // Each entry needs at least 23 bytes (a one-byte name plus its fixed fields), so a count
    // beyond remaining / 23 is refused before any entry is read; with 230 bytes left, at most 10
    // entries fit.
    if (*count > in.remaining() / smallestTensorEntry) {
        return malformed("the tensor table is longer than the file");
    }
    std::set<std::string, std::less<>> names;
    for (std::uint32_t i = 0; i < *count; ++i) {
        const auto where = "tensor " + std::to_string(i);
        const auto nameLength = in.read<std::uint16_t>();
        if (!nameLength || *nameLength == 0 || *nameLength > maxNameLength) {
            return malformed(where + " has no usable name");
        }
        const auto name = in.takeString(*nameLength);
        const auto fixed = in.take(4);
        if (!name || !fixed) {
            return malformed("it is cut short");
        }
        CompiledTensor tensor;
        tensor.name = std::string(*name);
        const auto type = static_cast<std::uint8_t>((*fixed)[0]);
        const auto layout = static_cast<std::uint8_t>((*fixed)[1]);
        const auto rank = static_cast<std::size_t>((*fixed)[2]);
        // Packed layout values are valid only from format version 3.
        const auto newestLayout = *version >= 3 ? TensorLayout::Packed : TensorLayout::Plain;
        if (!validType(type) || layout > static_cast<std::uint8_t>(newestLayout) ||
            rank > maxRank || (*fixed)[3] != std::byte{0}) {
            return malformed("\"" + tensor.name + "\" has an unknown type, layout or rank");
        }
        tensor.type = static_cast<DataType>(type);
        tensor.layout = static_cast<TensorLayout>(layout);
        // expectedSize starts at one element's bytes and is multiplied by each extent, failing on
        // overflow; Float32 [2, 3] gives 4 × 2 × 3 = 24, and rank 0 gives one element.
        std::uint64_t expectedSize = elementSize(tensor.type);
        for (std::size_t d = 0; d < rank; ++d) {
            const auto extent = in.read<std::int64_t>();
            if (!extent) {
                return malformed("it is cut short");
            }
            if (*extent < 0 ||
                __builtin_mul_overflow(expectedSize, static_cast<std::uint64_t>(*extent),
                                       &expectedSize)) {
                return malformed("\"" + tensor.name + "\" has an impossible shape");
            }
            tensor.shape.push_back(*extent);
        }
        if (tensor.layout == TensorLayout::Packed) {
            tensor.packed = PackedLayout::parse(in);
            // Dividing back recovers the element count the shape implies, which the packed layout
            // must match; the layout's byte size then replaces the shape's.
            const auto elements = expectedSize / elementSize(tensor.type);
            const auto packed = tensor.packed ? packedSize(tensor, elements) : std::nullopt;
            if (!packed) {
                return malformed("\"" + tensor.name + "\" has an unusable packed layout");
            }
            expectedSize = *packed;
        }
        const auto offset = in.read<std::uint64_t>();
        const auto size = in.read<std::uint64_t>();
        if (!offset || !size) {
            return malformed("it is cut short");
        }
        tensor.offset = *offset;
        tensor.size = *size;
        std::uint64_t end = 0;
        if (tensor.size != expectedSize) {
            return malformed("\"" + tensor.name + "\" has a size that does not match its " +
                             (tensor.packed ? "packed layout" : "shape"));
        }
        // Offsets must be multiples of weightsAlignment, and offset + size must neither overflow
        // nor pass weightsSize, which CompiledModel::open later compares with the weights file's
        // size.
        if (tensor.offset % weightsAlignment != 0 ||
            __builtin_add_overflow(tensor.offset, tensor.size, &end) || end > header.weightsSize) {
            return malformed("\"" + tensor.name + "\" lies outside the weights file");
        }
        // The name set keeps every tensor name unique, so lookups by name are unambiguous.
        if (!names.insert(tensor.name).second) {
            return malformed("\"" + tensor.name + "\" appears twice");
        }
        header.tensors.push_back(std::move(tensor));
    }
    // Bytes left after the last entry mean the header is not what it claims, so it is refused.
    if (!in.atEnd()) {
        return malformed("it has bytes after the tensor table");
    }
    return header;
}

} // namespace quillo::ml
