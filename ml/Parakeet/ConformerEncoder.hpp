#pragma once

#include "ml/Precision.hpp"
#include "ml/Weights/WeightSource.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>

namespace quillo::ml {

// Parakeet's FastConformer encoder: depthwise-striding subsampling by 8, then conformer layers
// (macaron feed-forward, relative-position self-attention, convolution module). Computes
// exactly what NeMo computes for the valid frames, and only those: a window padded to 15 s
// costs what its speech costs.
//
// The layers' weights are read in place when a compiled set stores them in the layouts this
// CPU's kernels want, and copied into those layouts otherwise. Construction also sets up for
// every length of a 15 s window (primitives, the relative positions), so a call at a length never
// seen before costs what a repeated one does. A set built from `weights` must not outlive what
// keeps its bytes (WeightSource::storage(), or the source itself when that is null). Not
// thread-safe: one call at a time.
// What encode throws when its caller asked it to stop.
class EncodeInterrupted : public std::runtime_error {
public:
    EncodeInterrupted() : std::runtime_error("The encoder was asked to stop") {}
};

class ConformerEncoder {
public:
    // `threads` is the number of CPU threads the encoder computes with (0: all available).
    // Throws WeightError when a tensor is missing or has the wrong shape.
    ConformerEncoder(const WeightSource& weights, int threads);
    ~ConformerEncoder();
    ConformerEncoder(ConformerEncoder&&) noexcept;
    ConformerEncoder& operator=(ConformerEncoder&&) noexcept;

    std::int32_t modelDim() const noexcept;
    // What the layers' matrix products compute in: the stored weights' precision, or fp32 where
    // this CPU has no bf16 instructions for a bf16 set.
    Precision precision() const noexcept;
    // How the layers' matrix-product weights reached their kernels: read in place from a
    // compiled set's weights file, re-laid out once (packed for another CPU's kernels), or
    // copied into this CPU's layout (a checkpoint, or a set of NeMo's row-major tensors).
    struct WeightPlacement {
        int inPlace = 0;
        int relaidOut = 0;
        int copied = 0;
    };
    WeightPlacement weightPlacement() const noexcept;

    // Encoder frames for this many mel frames (each subsampling stage halves, rounding up).
    std::int32_t outputFrames(std::int32_t melFrames) const;

    // `mel` is [melBands, melFrames] row-major; writes [modelDim, outputFrames(melFrames)]
    // row-major into `out` and returns the number of valid encoder frames. Frames past them
    // are zeros. Throws std::invalid_argument for inconsistent sizes.
    // With `stop`, the encoder looks at it between layers and, once it is set, throws
    // EncodeInterrupted (`out` then holds nothing of use).
    std::int32_t encode(std::span<const float> mel, std::int32_t melFrames,
                        std::int32_t validMelFrames, std::span<float> out,
                        const std::atomic<bool>* stop = nullptr);

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace quillo::ml
