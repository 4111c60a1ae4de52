#pragma once

#include "base/Expected.hpp"
#include "ml/MLError.hpp"

#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

namespace quillo::ml {

// Log-mel features of one window: [melBands, frames] row-major; only the first `validFrames`
// frames carry audio, the rest are zeros.
struct MelFeatures {
    std::vector<float> values;
    std::int32_t frames = 0;
    std::int32_t validFrames = 0;
};

// The encoder's output for one window: [dim, frames] row-major; frames past `validFrames` are
// zeros and are never decoded.
struct EncodedWindow {
    std::vector<float> values;
    std::int32_t dim = 0;
    std::int32_t frames = 0;
    std::int32_t validFrames = 0;

    // Element i of frame t sits at values[t * timeStride() + i * hiddenStride()].
    std::int64_t timeStride() const noexcept { return 1; }
    std::int64_t hiddenStride() const noexcept { return frames; }
};

// The joint's greedy pick at one frame for one prediction-network output.
struct JointDecision {
    std::int32_t token = 0;         // best of the token logits, blank (the last) included
    float probability = 0.0f;       // its softmax probability over the token logits
    std::int32_t durationIndex = 0; // best of the duration logits
};

// The four networks of a Parakeet TDT model as the engine calls them: features, encode, one
// prediction step, one joint decision. The recogniser and the decoder talk to this and nothing
// else, so a test can script the networks and the real ones can be swapped for other
// precisions. Calls run one at a time (the owner serialises them); none allocates per step.
class ParakeetNetworks {
public:
    struct Sizes {
        std::int32_t melBands = 0;
        std::int32_t encoderDim = 0;
        std::int32_t predictionLayers = 0;
        std::int32_t predictionHidden = 0;
        std::int32_t tokenCount = 0; // every token plus the blank, the last id
        std::int32_t durationCount = 0;
    };

    virtual ~ParakeetNetworks() = default;

    virtual Sizes sizes() const = 0;

    // Features of `audio` whose first `validSamples` samples are speech.
    virtual Expected<void, MLError> features(std::span<const float> audio,
                                             std::int32_t validSamples, MelFeatures& out) = 0;
    virtual Expected<void, MLError> encode(const MelFeatures& features, EncodedWindow& out) = 0;
    // While `stop` is given, encode() looks at it as it goes and fails as interrupted once it is
    // set; null: every encode runs to its end.
    virtual void setInterruption(const std::atomic<bool>* stop) { (void)stop; }

    // Feeds `token` (0 <= token < tokenCount) to the prediction network with the state h/c
    // ([layers, hidden] each, updated in place) and writes its output ([hidden]).
    virtual void predict(std::int32_t token, std::span<float> h, std::span<float> c,
                         std::span<float> output) = 0;

    // Makes `window`'s valid frames the ones decide() picks at (projected once for the window).
    virtual Expected<void, MLError> attend(const EncodedWindow& window) = 0;
    // The decision at attended frame `frame` for the prediction output `predictorOutput`.
    virtual JointDecision decide(std::int64_t frame, std::span<const float> predictorOutput) = 0;
    // The raw token logits of the last decision (blank last), for boosting.
    virtual std::span<const float> lastTokenLogits() const = 0;

protected:
    ParakeetNetworks() = default;
    ParakeetNetworks(const ParakeetNetworks&) = default;
    ParakeetNetworks& operator=(const ParakeetNetworks&) = default;
};

} // namespace quillo::ml
