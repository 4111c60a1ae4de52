/*
 * Checks that an encoder output is rank 3, batch 1 and float32, finds the hidden axis by matching
 * hiddenSize, and records both strides. copyFrame then reads frame t as one strided run of
 * hiddenSize floats. The view holds the array reference, which keeps basePointer tied to it.
 */
#include "speech/ASR/TDT/EncoderFrameView.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace quillo::speech {

namespace {

bool fitsInt32(std::int64_t value) {
    return value >= std::numeric_limits<std::int32_t>::min() &&
           value <= std::numeric_limits<std::int32_t>::max();
}

} // namespace

// Strides are counted in elements, not bytes.
void stridedCopy(const float* source, std::int64_t sourceStride, float* destination,
                 std::int64_t destinationStride, std::int64_t count) {
    for (std::int64_t i = 0; i < count; ++i) {
        destination[i * destinationStride] = source[i * sourceStride];
    }
}

std::string bracketShape(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        text += (i == 0 ? "" : ", ") + std::to_string(shape[i]);
    }
    return text + "]";
}

Expected<EncoderFrameView, ASRError>
EncoderFrameView::make(ml::MultiArrayRef array, std::int64_t validLength, std::int64_t hiddenSize) {
    const auto& shape = array->shape();
    if (shape.size() != 3) {
        return Unexpected{
            ASRError::processingFailed("Invalid encoder output shape: " + bracketShape(shape))};
    }
    if (shape[0] != 1) {
        return Unexpected{
            ASRError::processingFailed("Unsupported batch dimension: " + std::to_string(shape[0]))};
    }
    EncoderFrameView view;
    view.hiddenSize = hiddenSize;
    // Axis 1 is tried first, so a shape whose last two dimensions both equal hiddenSize is read as
    // 1 x hidden x T.
    if (shape[1] == hiddenSize) {
        view.hiddenAxis = 1;
        view.timeAxis = 2;
    } else if (shape[2] == hiddenSize) {
        view.hiddenAxis = 2;
        view.timeAxis = 1;
    } else {
        return Unexpected{
            ASRError::processingFailed("Encoder hidden size mismatch: " + bracketShape(shape))};
    }
    const auto& strides = array->strides();
    view.timeStride = strides[static_cast<std::size_t>(view.timeAxis)];
    view.hiddenStride = strides[static_cast<std::size_t>(view.hiddenAxis)];
    const std::int64_t timeDimension = shape[static_cast<std::size_t>(view.timeAxis)];
    // For example, [1, 1024, 188] with a validLength of 200 gives 188 frames. A validLength of
    // zero or less fails just below.
    view.count = std::min(timeDimension, validLength);
    if (view.count < 1) {
        return Unexpected{ASRError::processingFailed("Encoder output has no frames")};
    }
    if (array->dataType() != ml::DataType::Float32) {
        return Unexpected{ASRError::processingFailed("Unsupported encoder output type: " +
                                                     std::string(dataTypeName(array->dataType())))};
    }
    // With a negative time stride s over T frames, the offset is s x (T - 1), and copyFrame adds
    // it to every frame address.
    view.timeBaseOffset = view.timeStride < 0 ? view.timeStride * (timeDimension - 1) : 0;
    view.basePointer = array->data<float>();
    // The data pointer is taken before the reference is moved into the view.
    view.array = std::move(array);
    return view;
}

Expected<void, TranscriptionError>
EncoderFrameView::copyFrame(std::int64_t t, float* destination,
                            std::int64_t destinationStride) const {
    // Frames past count are refused even when the array holds more of them.
    if (t < 0 || t >= count) {
        return Unexpected{
            ASRError::processingFailed("Encoder frame index out of range: " + std::to_string(t))};
    }
    const float* source = basePointer + t * timeStride + timeBaseOffset;
    if (hiddenStride == 0) {
        return Unexpected{ASRError::processingFailed("Invalid hidden stride: 0")};
    }
    if (!fitsInt32(hiddenSize)) {
        return Unexpected{ASRError::processingFailed("Hidden size exceeds supported range")};
    }
    if (!fitsInt32(hiddenStride)) {
        return Unexpected{ASRError::processingFailed("Hidden stride exceeds supported range")};
    }
    if (!fitsInt32(destinationStride)) {
        return Unexpected{ASRError::processingFailed("Destination stride exceeds supported range")};
    }
    // When both sides are contiguous, the frame is copied in one block. memmove allows overlap,
    // and a copy onto itself is skipped.
    if (hiddenStride == 1 && destinationStride == 1) {
        if (source != destination) {
            std::memmove(destination, source, static_cast<std::size_t>(hiddenSize) * sizeof(float));
        }
        return {};
    }
    stridedCopy(source, hiddenStride, destination, destinationStride, hiddenSize);
    return {};
}

} // namespace quillo::speech
