/*
 * Lets network code read and write an array as a span of dense floats. When the array is
 * contiguous float32, the span points at the array's own memory; otherwise it uses a workspace
 * vector owned by the caller. Reading copies the array into the workspace. Writing is a pair:
 * denseTarget hands out a span, and commitDense copies it back only if that span is not the
 * array's memory. The workspace must outlive the span and must not be resized between these two
 * calls.
 */
#include "ml/DenseView.hpp"

namespace quillo::ml {
namespace {

bool isDenseFloat(const MultiArray& array) {
    return array.dataType() == DataType::Float32 && array.isContiguous();
}

} // namespace

// Both the float32 type and contiguity are required. Any other array is converted into the
// workspace by copyTo.
std::span<const float> denseFloats(const MultiArray& array, std::vector<float>& workspace) {
    const auto count = static_cast<std::size_t>(array.count());
    if (isDenseFloat(array)) {
        return {array.data<float>(), count};
    }
    workspace.resize(count);
    array.copyTo(std::span<float>(workspace));
    return workspace;
}

// In the workspace case the target is not filled from the array, and resize keeps whatever the
// workspace held. A writer that adds to existing values would therefore read stale data.
std::span<float> denseTarget(MultiArray& array, std::vector<float>& workspace) {
    const auto count = static_cast<std::size_t>(array.count());
    if (isDenseFloat(array)) {
        return {array.data<float>(), count};
    }
    workspace.resize(count);
    return workspace;
}

// Compares the span's start with the array's data pointer. If they match, the writes already
// landed in place and nothing is copied.
void commitDense(MultiArray& array, std::span<const float> written) {
    if (written.data() != array.dataPointer()) {
        array.copyFrom(written);
    }
}

} // namespace quillo::ml
