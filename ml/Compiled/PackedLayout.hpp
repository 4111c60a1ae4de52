#pragma once

#include "ml/Weights/ByteReader.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace quillo::ml {

// How the elements of a weight stored in a kernel's own layout are arranged: a blocked layout
// as oneDNN describes one, over the kernel's view of the tensor (a linear layer's weight as
// [inputs, outputs]). Each dimension is split into outer blocks, placed `strides` elements
// apart, and dense innermost blocks (`blocks`, outermost first). Recorded in the header when the
// set is compiled, so that loading can tell whether this CPU's kernels want the same layout.
struct PackedLayout {
    struct Block {
        std::int64_t size = 0;
        std::uint8_t dimension = 0;
        bool operator==(const Block&) const = default;
    };

    static constexpr std::size_t maxRank = 6;
    static constexpr std::size_t maxBlocks = 12;

    std::vector<std::int64_t> dims;
    std::vector<std::int64_t> paddedDims; // dims rounded up to whole blocks
    std::vector<std::int64_t> strides;    // in elements, between a dimension's outer blocks
    std::vector<Block> blocks;

    bool operator==(const PackedLayout&) const = default;

    // The product of `dims`; -1 when a dimension is negative or the product does not fit (a
    // damaged file can say anything).
    std::int64_t elementCount() const noexcept;
    // Elements from the first to one past the last this layout can address, padding included;
    // nothing when the description is not a layout (bad ranks, blocks that do not divide the
    // padded dimensions, negative strides, overflow). A tensor's bytes must cover it.
    std::optional<std::uint64_t> extent() const noexcept;

    void encode(std::vector<std::byte>& out) const;
    // Reads one encoded layout; nothing when the bytes are cut short or do not describe one.
    static std::optional<PackedLayout> parse(ByteReader& in);
};

} // namespace quillo::ml
