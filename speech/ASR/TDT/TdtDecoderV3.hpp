#pragma once

#include "base/Expected.hpp"
#include "ml/Model.hpp"
#include "ml/Parakeet/JointNetwork.hpp"
#include "ml/PredictionOptions.hpp"
#include "speech/ASR/ASRConfig.hpp"
#include "speech/ASR/BoostingTree.hpp"
#include "speech/ASR/TDT/EncoderFrameView.hpp"
#include "speech/ASR/TDT/TdtDecoderState.hpp"
#include "speech/ASR/TDT/TdtHypothesis.hpp"
#include "speech/ASR/TranscriptionError.hpp"
#include "speech/Shared/AppLogger.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace quillo::speech {

// Greedy token-and-duration decoding of one encoder output with the prediction network
// ("decoder") and the joint decision network. A blocking call; the state, models and decoder
// must not be used by two decodes at once.
class TdtDecoderV3 {
public:
    // Tokens after which the cached decoder output is dropped at the end of a decode.
    static constexpr std::array<int, 3> tokensDroppingCachedOutput{7883, 7952, 7948};

    explicit TdtDecoderV3(ASRConfig config, AppLogger logger = AppLogger("TDT"));

    // Boosts the tree's phrases from now on: at a step the joint decides for a token, the token
    // becomes the best of the label scores plus alpha × the tree's scores from the state's tree
    // state, which then follows every emitted token. Whether a token or the blank comes, and its
    // duration, stay the joint's own. Needs Quillo's own joint network (the typed path), whose
    // label scores the fusion reads; other joint models decode without it, with a warning.
    void useBoosting(std::shared_ptr<const BoostingTree> tree, float alpha);

    Expected<TdtHypothesis, TranscriptionError>
    decodeWithTimings(const ml::MultiArrayRef& encoderOutput, int encoderSequenceLength,
                      int actualAudioFrames, ml::Model& decoderModel, ml::Model& jointModel,
                      TdtDecoderState& decoderState, int contextFrameAdjustment, bool isLastChunk,
                      int globalFrameOffset);

    // Copies the decoder's "decoder" output (1 x hidden x 1 or 1 x 1 x hidden) into the prepared
    // 1 x hidden x 1 step array.
    static Expected<void, TranscriptionError>
    populatePreparedDecoderProjection(const ml::MultiArray& projection, ml::MultiArray& decoderStep,
                                      std::int64_t hiddenSize);
    static Expected<int, ASRError> mapDurationBin(int index, const std::vector<int>& durationBins);
    // The named array of a prediction result, or processingFailed with `message`.
    static Expected<ml::MultiArrayRef, ASRError>
    extractFeatureValue(const ml::FeatureProvider& provider, std::string_view name,
                        const std::string& message);

private:
    struct JointDecision {
        int token = 0;
        float confidence = 0;
        int duration = 0;
        bool boosted = false; // the boosting chose another token than the joint's best
    };
    struct Buffers;

    Expected<ml::MultiArrayRef, TranscriptionError>
    decoderStep(int token, Buffers& buffers, ml::Model& decoderModel, TdtDecoderState& state);
    // Takes Quillo's own networks for typed steps when the models are those; leaves `buffers`
    // on the named-feature path for any other model.
    Expected<void, TranscriptionError>
    prepareTypedPath(ml::Model& decoderModel, ml::Model& jointModel, const EncoderFrameView& view,
                     const TdtDecoderState& state, Buffers& buffers);
    // Makes `projection` the decoder output the following joint steps see.
    Expected<void, TranscriptionError> useDecoderOutput(const ml::MultiArrayRef& projection,
                                                        Buffers& buffers);
    Expected<JointDecision, TranscriptionError> jointStep(std::int64_t frame,
                                                          const EncoderFrameView& view,
                                                          Buffers& buffers, ml::Model& jointModel,
                                                          std::int32_t boostingState);
    // The token the boosting picks over the label scores of the joint's last (non-blank) step.
    void boost(JointDecision& decision, const ml::JointNetwork& joint, std::int32_t boostingState,
               Buffers& buffers) const;
    Expected<JointDecision, TranscriptionError> makeDecision(int token, float probability,
                                                             int durationIndex) const;
    // Appends the token to the hypothesis and feeds it to the decoder, caching its output.
    Expected<void, TranscriptionError> emit(const JointDecision& decision, int timestamp,
                                            Buffers& buffers, ml::Model& decoderModel,
                                            TdtDecoderState& state, TdtHypothesis& hypothesis);
    Expected<void, TranscriptionError>
    tailFlush(int startFrame, int lastFrame, int globalFrameOffset, const EncoderFrameView& view,
              Buffers& buffers, ml::Model& decoderModel, ml::Model& jointModel,
              TdtDecoderState& state, std::optional<int>& lastToken, TdtHypothesis& hypothesis);

    AppLogger logger_;
    ASRConfig config_;
    ml::PredictionOptions predictionOptions_;
    std::shared_ptr<const BoostingTree> boostingTree_; // null: boosting off
    float boostingAlpha_ = 0.0f;
};

} // namespace quillo::speech
