#pragma once

#include "base/Expected.hpp"
#include "ml/Compiled/CompiledModelError.hpp"
#include "ml/Compiled/NetworkKind.hpp"
#include "ml/Compiled/PackedLayout.hpp"
#include "ml/ParakeetConfig.hpp"
#include "ml/Precision.hpp"
#include "ml/Weights/DataType.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillo::ml {

// How a tensor's elements are arranged in the weights file: NeMo's own row-major layout, or the
// blocked layout a kernel of the CPU the set was compiled on reads in place (its PackedLayout
// is recorded beside it).
enum class TensorLayout : std::uint8_t { Plain = 0, Packed = 1 };

// One row of the tensor table: where a tensor's bytes lie in the weights file.
struct CompiledTensor {
    std::string name;
    DataType type = DataType::Float32;
    TensorLayout layout = TensorLayout::Plain;
    std::vector<std::int64_t> shape;
    std::uint64_t offset = 0;           // a multiple of weightsAlignment
    std::uint64_t size = 0;             // bytes
    std::optional<PackedLayout> packed; // exactly when layout is Packed

    bool operator==(const CompiledTensor&) const = default;
};

// The contents of "header.bin", a compiled model folder's header: magic, format version,
// network kind, the model's hyperparameters and the tensor table of the weights file beside it.
// All numbers are little-endian.
struct CompiledModelHeader {
    static constexpr std::string_view magic = "QUILLOML";
    // Version 2 added the precision the set was compiled at (int8 weights come with per-channel
    // scales), version 3 packed tensors; version 1 and 2 sets hold plain tensors and still load.
    // Version 4 is laid out as version 3 and marks a set written in Quillo's own file names
    // ("header.bin" in "encoder/"); older sets are renamed in place when opened.
    static constexpr std::uint32_t formatVersion = 4;
    static constexpr std::uint32_t oldestReadableVersion = 1;
    static constexpr std::uint64_t weightsAlignment = 64;
    static constexpr std::string_view fileName = "header.bin";
    // The header's name in sets made before version 4; still read where "header.bin" is absent.
    static constexpr std::string_view legacyFileName = "coremldata.bin";
    static constexpr std::string_view weightsFileName = "weights.bin";

    // The version the header is written in: the current one for a new header, the one it was
    // read in otherwise, so that it encodes back to the same bytes.
    std::uint32_t version = formatVersion;
    NetworkKind kind = NetworkKind::Encoder;
    Precision precision = Precision::Float32;
    ParakeetConfig config;
    std::uint64_t weightsSize = 0; // bytes the weights file must hold
    std::vector<CompiledTensor> tensors;

    std::vector<std::byte> encode() const;
    // Checks everything that can be checked without the weights file: magic, version, kind,
    // hyperparameters, the table's types, shapes, sizes, alignment and bounds (overflow-safe).
    static Expected<CompiledModelHeader, CompiledModelError>
    parse(std::span<const std::byte> bytes);
};

} // namespace quillo::ml
