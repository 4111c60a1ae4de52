#pragma once

#include "base/Expected.hpp"
#include "ml/Kernels/ThreadTeam.hpp"
#include "ml/MLError.hpp"
#include "ml/Parakeet/MatrixWeights.hpp"
#include "ml/Weights/WeightSource.hpp"
#include "ml/Weights/WeightTensor.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace quillo::ml {

struct DnnlContext;

// The TDT joint with the greedy decision folded in: project one encoder frame and one
// prediction-network output, add, ReLU, one linear layer to token logits (every token plus the
// blank) and duration logits, then pick the best of each. The projections of the last frame
// and of the last decoder output are kept, so a blank run (same decoder output, next frame) or
// several tokens at one frame (same frame, new decoder output) project only what changed.
// A decoding loop projects a whole window of encoder frames at once (one matrix product) and then
// decides at any of them with decideAt(). A decision allocates nothing; one at a time.
class JointNetwork {
public:
    struct Decision {
        std::int32_t token = 0;         // best of the token logits, blank included
        float probability = 0.0f;       // its softmax probability over the token logits
        std::int32_t durationIndex = 0; // best of the duration logits
    };

    // `threads` CPU threads share each decision's layers (1: the calling thread alone).
    static Expected<JointNetwork, MLError> create(const WeightSource& weights, int threads = 1);

    std::int32_t encoderSize() const noexcept { return encoderSize_; }
    std::int32_t decoderSize() const noexcept { return decoderSize_; }
    // Tokens including the blank, then durations: the width of the logits.
    std::int32_t tokenCount() const noexcept { return tokenCount_; }
    std::int32_t durationCount() const noexcept { return durationCount_; }

    Decision decide(std::span<const float> encoderFrame, std::span<const float> decoderOutput);

    // Projects `frames` encoder frames through the joint's encoder layer in one matrix product,
    // for decideAt(): element i of frame t is read at frames[t * timeStride + i * hiddenStride].
    // Replaces the frames projected before.
    Expected<void, MLError> projectEncoderFrames(const float* frames, std::int64_t count,
                                                 std::int64_t timeStride,
                                                 std::int64_t hiddenStride);
    std::int64_t projectedFrameCount() const noexcept { return projectedCount_; }
    // decide() at projected frame `frame` (0 <= frame < projectedFrameCount()).
    Decision decideAt(std::int64_t frame, std::span<const float> decoderOutput);

    // The raw logits [tokenCount() + durationCount()] of the last decision.
    std::span<const float> lastLogits() const noexcept { return logits_; }
    // Their first tokenCount() values: the label scores, blank last.
    std::span<const float> lastTokenLogits() const noexcept {
        return lastLogits().first(static_cast<std::size_t>(tokenCount_));
    }

private:
    JointNetwork() = default;
    void projectDecoder(std::span<const float> decoderOutput);
    // hidden = relu(encoderProjection + decoder projection), then the output layer and the picks.
    Decision decideFrom(const float* encoderProjection);

    std::unique_ptr<ThreadTeam> team_;
    std::shared_ptr<DnnlContext> dnnl_; // for the window's encoder projection
    int threads_ = 1;
    std::int32_t encoderSize_ = 0;
    std::int32_t decoderSize_ = 0;
    std::int32_t jointSize_ = 0;
    std::int32_t tokenCount_ = 0;
    std::int32_t durationCount_ = 0;
    // Read in place from a compiled set's weights file (copied from a checkpoint); the two
    // layers a decision multiplies by one vector in the precision the set stores them.
    FloatWeights encoderWeight_, encoderBias_; // [joint, encoder], [joint]
    MatrixWeights decoderWeight_;              // [joint, decoder]
    FloatWeights decoderBias_;                 // [joint]
    MatrixWeights outputWeight_;               // [tokens + durations, joint]
    FloatWeights outputBias_;                  // [tokens + durations]
    // Workspaces and the projection cache.
    std::vector<float> lastEncoderFrame_, lastDecoderOutput_;
    std::vector<float> encoderProjection_, decoderProjection_, hidden_, logits_;
    std::vector<float> projectedFrames_, gathered_; // [frames, joint]; frames copied when strided
    std::int64_t projectedCount_ = 0;
    bool encoderCached_ = false;
    bool decoderCached_ = false;
};

} // namespace quillo::ml
