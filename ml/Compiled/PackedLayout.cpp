/*
 * Describes a blocked tensor layout, measures it, and writes it to and reads it from a byte
 * stream. elementCount multiplies the logical dimensions. extent checks that the description is
 * consistent and finds how many elements, padding included, the layout spans. encode appends the
 * rank, then one dims/padded/stride triple per dimension, then the block list. parse reads back
 * that same sequence, so the two must keep their field order and widths in step. parse also
 * returns a layout only if extent accepts it, so every parsed layout has a valid extent.
 */
#include "ml/Compiled/PackedLayout.hpp"

#include <cstring>

namespace quillo::ml {

namespace {

// Appends the raw bytes of value in the host's own byte order and width, so an int64 adds eight
// bytes. memcpy is used because the byte vector's storage has no alignment for T.
template <typename T>
void put(std::vector<std::byte>& out, T value) {
    const auto at = out.size();
    out.resize(at + sizeof(T));
    std::memcpy(out.data() + at, &value, sizeof(T));
}

} // namespace

// Starts at 1, so an empty dims list counts one element. For example, {3, 4} gives 12, and any
// zero dimension gives 0; zero is not rejected here, although extent rejects it.
std::int64_t PackedLayout::elementCount() const noexcept {
    std::int64_t count = 1;
    for (auto extent : dims) {
        // The check for a negative extent comes first, so the multiplication only ever sees
        // non-negative factors. An overflow ends the count with -1 instead of a wrapped product.
        if (extent < 0 || __builtin_mul_overflow(count, extent, &count)) {
            return -1;
        }
    }
    return count;
}

// Works in two passes. The first finds, for each dimension, the product of its inner block sizes
// (blocked) and the size of one innermost tile (inner). The second adds (outer blocks − 1) ×
// stride for each dimension to the tile's last place. Example: dims {5,7}, padded {6,8}, blocks
// {{4,1},{2,0}}, strides {8,24} give blocked {2,4} and inner 8. The outer counts are 3 and 2, so
// last = 7 + 2·8 + 1·24 = 47 and extent = 48.
std::optional<std::uint64_t> PackedLayout::extent() const noexcept {
    const auto rank = dims.size();
    // All three per-dimension vectors must have the same length as dims, so the indexing below
    // stays in range. A rank of zero or above maxRank is refused.
    if (rank == 0 || rank > maxRank || paddedDims.size() != rank || strides.size() != rank ||
        blocks.size() > maxBlocks) {
        return std::nullopt;
    }
    std::vector<std::uint64_t> blocked(rank, 1);
    std::uint64_t inner = 1;
    for (const auto& block : blocks) {
        // A block must have a positive size and name an existing dimension. Every product is
        // checked for overflow, so a damaged file cannot wrap blocked or inner.
        if (block.size <= 0 || block.dimension >= rank ||
            __builtin_mul_overflow(blocked[block.dimension], static_cast<std::uint64_t>(block.size),
                                   &blocked[block.dimension]) ||
            __builtin_mul_overflow(inner, static_cast<std::uint64_t>(block.size), &inner)) {
            return std::nullopt;
        }
    }
    // The last element sits at the largest outer offset plus the last place inside the blocks.
    std::uint64_t last = inner - 1;
    for (std::size_t d = 0; d < rank; ++d) {
        // padded must be at least dims and a whole number of blocked units. Example: padded 6 with
        // blocks of 4 on that dimension fails, since 6 % 4 = 2.
        if (dims[d] <= 0 || paddedDims[d] < dims[d] || strides[d] < 0 ||
            static_cast<std::uint64_t>(paddedDims[d]) % blocked[d] != 0) {
            return std::nullopt;
        }
        // Because padded ≥ dims ≥ 1 and padded is a multiple of blocked, outer is at least 1, so
        // outer − 1 below cannot wrap around.
        const auto outer = static_cast<std::uint64_t>(paddedDims[d]) / blocked[d];
        std::uint64_t reach = 0;
        if (__builtin_mul_overflow(outer - 1, static_cast<std::uint64_t>(strides[d]), &reach) ||
            __builtin_add_overflow(last, reach, &last)) {
            return std::nullopt;
        }
    }
    // last is an offset, and the count is one more. Only a last of UINT64_MAX can make this fail.
    std::uint64_t extent = 0;
    if (__builtin_add_overflow(last, 1, &extent)) {
        return std::nullopt;
    }
    return extent;
}

// Appends to out and does not clear it. The format is a one-byte rank, three int64s per dimension
// (dims, padded, stride), a one-byte block count, and then an int64 size and a one-byte dimension
// per block.
void PackedLayout::encode(std::vector<std::byte>& out) const {
    put(out, static_cast<std::uint8_t>(dims.size()));
    for (std::size_t d = 0; d < dims.size(); ++d) {
        put(out, dims[d]);
        put(out, paddedDims[d]);
        put(out, strides[d]);
    }
    put(out, static_cast<std::uint8_t>(blocks.size()));
    for (const auto& block : blocks) {
        put(out, block.size);
        put(out, block.dimension);
    }
}

// Reads fields in exactly the order encode writes them. A short read of any field returns nothing.
// The rank is checked before any dimension is read, so at most maxRank triples are ever read.
std::optional<PackedLayout> PackedLayout::parse(ByteReader& in) {
    PackedLayout layout;
    const auto rank = in.read<std::uint8_t>();
    if (!rank || *rank == 0 || *rank > maxRank) {
        return std::nullopt;
    }
    for (std::uint8_t d = 0; d < *rank; ++d) {
        const auto dim = in.read<std::int64_t>();
        const auto padded = in.read<std::int64_t>();
        const auto stride = in.read<std::int64_t>();
        if (!dim || !padded || !stride) {
            return std::nullopt;
        }
        layout.dims.push_back(*dim);
        layout.paddedDims.push_back(*padded);
        layout.strides.push_back(*stride);
    }
    const auto count = in.read<std::uint8_t>();
    // A count of zero is allowed and gives an unblocked layout. A count above maxBlocks is refused
    // before any block is read.
    if (!count || *count > maxBlocks) {
        return std::nullopt;
    }
    for (std::uint8_t b = 0; b < *count; ++b) {
        const auto size = in.read<std::int64_t>();
        const auto dimension = in.read<std::uint8_t>();
        if (!size || !dimension) {
            return std::nullopt;
        }
        layout.blocks.push_back({*size, *dimension});
    }
    // Consistency is checked once, after all fields are read, through extent. This covers padding,
    // divisibility, strides, block dimensions and overflow.
    if (!layout.extent()) {
        return std::nullopt;
    }
    return layout;
}

} // namespace quillo::ml
