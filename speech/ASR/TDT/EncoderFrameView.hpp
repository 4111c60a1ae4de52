#pragma once

#include "base/Expected.hpp"
#include "ml/MultiArray.hpp"
#include "speech/ASR/TranscriptionError.hpp"

#include <cstdint>
#include <string>

namespace quillo::speech {

// A read-only view of one encoder output (1 x hidden x T or 1 x T x hidden, float32) that copies
// single frames out, whatever the layout.
class EncoderFrameView {
public:
    // Checks the array against the hidden size and takes the first min(T, validLength) frames.
    static Expected<EncoderFrameView, ASRError>
    make(ml::MultiArrayRef array, std::int64_t validLength, std::int64_t hiddenSize = 1024);

    // Copies frame t into `destination`, element i at i x destinationStride.
    Expected<void, TranscriptionError> copyFrame(std::int64_t t, float* destination,
                                                 std::int64_t destinationStride) const;

    std::int64_t hiddenSize = 1024;
    std::int64_t count = 0;
    ml::MultiArrayRef array;
    int timeAxis = 2;
    int hiddenAxis = 1;
    std::int64_t timeStride = 0;
    std::int64_t hiddenStride = 0;
    std::int64_t timeBaseOffset = 0;
    const float* basePointer = nullptr;
};

// Copies `count` floats between two strided runs.
void stridedCopy(const float* source, std::int64_t sourceStride, float* destination,
                 std::int64_t destinationStride, std::int64_t count);

// "[1, 1024, 188]": a shape as the decoder's messages write it.
std::string bracketShape(const std::vector<std::int64_t>& shape);

} // namespace quillo::speech
