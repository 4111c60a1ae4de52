#include "speech/ASR/TDT/TdtDecoderV3.hpp"

#include "ml/DictionaryFeatureProvider.hpp"
#include "ml/Parakeet/DecoderModel.hpp"
#include "ml/Parakeet/JointDecisionModel.hpp"
#include "speech/ASR/TDT/ReusableJointInput.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>

namespace quillo::speech {

namespace {

bool fitsInt32(std::int64_t value) {
    return value >= std::numeric_limits<std::int32_t>::min() &&
           value <= std::numeric_limits<std::int32_t>::max();
}

// The size of a model input's second axis ("encoder_step" 1 x 1024 x 1), or the fallback.
std::int64_t inputWidth(const ml::Model& model, std::string_view name, std::int64_t fallback) {
    for (const auto& input : model.description().inputs) {
        if (input.name == name && input.shape.size() >= 2 && input.shape[1] > 0) {
            return input.shape[1];
        }
    }
    return fallback;
}

Expected<ml::MultiArrayRef, TranscriptionError> aligned(std::vector<std::int64_t> shape,
                                                        ml::DataType type) {
    auto array = ANEOptimizer::createANEAlignedArray(shape, type);
    if (!array) {
        return Unexpected{array.error()};
    }
    (*array)->setZero();
    return *array;
}

// The floats of a dense float32 array of `count` elements, or an empty span.
std::span<float> denseFloats(const ml::MultiArrayRef& array, std::int64_t count) {
    if (!array || array->dataType() != ml::DataType::Float32 || !array->isContiguous() ||
        array->count() != count) {
        return {};
    }
    return {array->data<float>(), static_cast<std::size_t>(count)};
}

TdtHypothesis emptyHypothesis(const TdtDecoderState& state) {
    TdtHypothesis hypothesis;
    hypothesis.decState = state;
    return hypothesis;
}

} // namespace

// Everything one decode reuses across its steps, made once per call.
struct TdtDecoderV3::Buffers {
    std::int64_t decoderHidden = 640;
    ml::MultiArrayRef targets;      // 1 x 1 int32
    ml::MultiArrayRef targetLength; // 1 int32, always 1
    std::unique_ptr<ReusableJointInput> jointInput;
    std::int64_t encoderStepStride = 1;
    ml::PredictionOptions jointOptions; // backings: the three one-element outputs

    // The typed path, taken when the models are Quillo's own networks: each step is a direct
    // call into them, with the encoder frames projected through the joint once per decode.
    ml::PredictionNetwork* prediction = nullptr;
    ml::JointNetwork* joint = nullptr;
    std::unique_lock<std::mutex> predictionLock, jointLock;
    ml::MultiArrayRef decoderOutput;          // 1 x hidden x 1: what a typed step writes
    ml::MultiArrayRef decoderCopy;            // 1 x hidden x 1: a strided decoder output, packed
    std::span<const float> jointDecoderInput; // the decoder output the next joint step sees

    // Boosting: the tree's scores of every label from one tree state, kept until it changes.
    std::vector<float> boostingScores;
    std::int32_t boostingScoresState = -1;
};

TdtDecoderV3::TdtDecoderV3(ASRConfig config, AppLogger logger)
    : logger_(std::move(logger)), config_(std::move(config)) {}

void TdtDecoderV3::useBoosting(std::shared_ptr<const BoostingTree> tree, float alpha) {
    boostingTree_ = tree && !tree->empty() ? std::move(tree) : nullptr;
    boostingAlpha_ = alpha;
}

void TdtDecoderV3::boost(JointDecision& decision, const ml::JointNetwork& joint,
                         std::int32_t boostingState, Buffers& buffers) const {
    // The label scores, blank last. The joint's log-softmax would subtract one constant from
    // every one of them, so the raw scores pick the same label.
    const auto logits = joint.lastTokenLogits();
    const std::size_t labels = logits.size() - 1;
    if (buffers.boostingScoresState != boostingState) {
        buffers.boostingScores.resize(labels);
        boostingTree_->scores(boostingState, buffers.boostingScores);
        buffers.boostingScoresState = boostingState;
    }
    std::size_t chosen = 0;
    float chosenScore = -std::numeric_limits<float>::infinity();
    for (std::size_t label = 0; label < labels; ++label) {
        const float score = logits[label] + buffers.boostingScores[label] * boostingAlpha_;
        if (score > chosenScore) {
            chosenScore = score;
            chosen = label;
        }
    }
    const auto unbiased = static_cast<std::size_t>(decision.token);
    if (chosen == unbiased) {
        return;
    }
    // Its own probability: softmax(chosen) = softmax(unbiased best) × exp(chosen - best).
    decision.confidence =
        std::clamp(decision.confidence * std::exp(logits[chosen] - logits[unbiased]), 0.0f, 1.0f);
    decision.token = static_cast<int>(chosen);
    decision.boosted = true;
}

Expected<ml::MultiArrayRef, ASRError>
TdtDecoderV3::extractFeatureValue(const ml::FeatureProvider& provider, std::string_view name,
                                  const std::string& message) {
    auto value = provider.featureValue(name);
    if (!value) {
        return Unexpected{ASRError::processingFailed(message)};
    }
    return value;
}

Expected<int, ASRError> TdtDecoderV3::mapDurationBin(int index,
                                                     const std::vector<int>& durationBins) {
    if (index < 0 || static_cast<std::size_t>(index) >= durationBins.size()) {
        return Unexpected{ASRError::processingFailed("Duration bin index out of range: " +
                                                     std::to_string(index))};
    }
    return durationBins[static_cast<std::size_t>(index)];
}

Expected<void, TranscriptionError> TdtDecoderV3::populatePreparedDecoderProjection(
    const ml::MultiArray& projection, ml::MultiArray& decoderStep, std::int64_t hiddenSize) {
    const auto& shape = projection.shape();
    auto fail = [](std::string message) {
        return Unexpected{ASRError::processingFailed(std::move(message))};
    };
    if (shape.size() != 3) {
        return fail("Invalid decoder projection rank: " + bracketShape(shape));
    }
    if (shape[0] != 1) {
        return fail("Unsupported decoder batch dimension: " + std::to_string(shape[0]));
    }
    if (projection.dataType() != ml::DataType::Float32) {
        return fail("Unsupported decoder projection type: " +
                    std::string(dataTypeName(projection.dataType())));
    }
    const std::vector<std::int64_t> stepShape{1, hiddenSize, 1};
    if (decoderStep.shape() != stepShape || decoderStep.dataType() != ml::DataType::Float32) {
        return fail("Prepared decoder step shape mismatch: " + decoderStep.shapeString());
    }
    std::size_t hiddenAxis = 0;
    if (shape[1] == hiddenSize) {
        hiddenAxis = 1;
    } else if (shape[2] == hiddenSize) {
        hiddenAxis = 2;
    } else {
        return fail("Decoder projection hidden size mismatch: " + bracketShape(shape));
    }
    const std::size_t timeAxis = hiddenAxis == 1 ? 2 : 1;
    if (shape[timeAxis] != 1) {
        return fail("Decoder projection time axis must be 1: " + bracketShape(shape));
    }
    const std::int64_t destinationStride = decoderStep.strides()[1];
    if (!fitsInt32(destinationStride)) {
        return fail("Decoder destination stride exceeds supported range");
    }
    const auto& strides = projection.strides();
    std::int64_t sourceOffset = 0;
    for (std::size_t axis : {std::size_t{0}, timeAxis}) {
        if (strides[axis] < 0) {
            sourceOffset += strides[axis] * (shape[axis] - 1);
        }
    }
    const std::int64_t hiddenStride = strides[hiddenAxis];
    const std::int64_t reach = sourceOffset + hiddenStride * (hiddenSize - 1);
    const std::int64_t highestInArray = projection.offsetOf(projection.count() - 1);
    if (std::min(sourceOffset, reach) < 0 || std::max(sourceOffset, reach) > highestInArray) {
        return fail("Decoder projection stride exceeds buffer bounds");
    }
    if (!fitsInt32(hiddenStride)) {
        return fail("Decoder projection stride exceeds supported range");
    }
    const float* source = projection.data<float>() + sourceOffset;
    float* destination = decoderStep.data<float>();
    if (hiddenStride == 1 && destinationStride == 1) {
        std::memmove(destination, source, static_cast<std::size_t>(hiddenSize) * sizeof(float));
    } else {
        stridedCopy(source, hiddenStride, destination, destinationStride, hiddenSize);
    }
    return {};
}

Expected<ml::MultiArrayRef, TranscriptionError> TdtDecoderV3::decoderStep(int token,
                                                                          Buffers& buffers,
                                                                          ml::Model& decoderModel,
                                                                          TdtDecoderState& state) {
    if (buffers.prediction != nullptr) {
        auto& network = *buffers.prediction;
        if (token < 0 || token >= network.tokenCount()) {
            return Unexpected{ml::MLError{ml::MLError::Kind::invalidInput,
                                          "Token " + std::to_string(token) +
                                              " is outside the vocabulary (0-" +
                                              std::to_string(network.tokenCount() - 1) + ")"}};
        }
        const std::int64_t stateSize = network.layerCount() * network.hiddenSize();
        const auto h = denseFloats(state.hiddenState, stateSize);
        const auto c = denseFloats(state.cellState, stateSize);
        network.step(token, h, c, h, c, denseFloats(buffers.decoderOutput, network.hiddenSize()));
        return buffers.decoderOutput;
    }
    buffers.targets->data<std::int32_t>()[0] = token;
    const ml::DictionaryFeatureProvider input({{"targets", buffers.targets},
                                               {"target_length", buffers.targetLength},
                                               {"h_in", state.hiddenState},
                                               {"c_in", state.cellState}});
    // The model writes the new LSTM state into the very arrays it read.
    predictionOptions_.outputBackings = {{"h_out", state.hiddenState}, {"c_out", state.cellState}};
    auto output = decoderModel.predict(input, predictionOptions_);
    if (!output) {
        return Unexpected{output.error()};
    }
    state.update(**output);
    auto projection = extractFeatureValue(**output, "decoder", "Invalid decoder output");
    if (!projection) {
        return Unexpected{projection.error()};
    }
    return *projection;
}

Expected<void, TranscriptionError>
TdtDecoderV3::useDecoderOutput(const ml::MultiArrayRef& projection, Buffers& buffers) {
    if (buffers.joint != nullptr) {
        if (const auto dense = denseFloats(projection, buffers.decoderHidden); !dense.empty()) {
            buffers.jointDecoderInput = dense;
            return {};
        }
    }
    const bool typed = buffers.joint != nullptr;
    auto& decoderStepIn = typed ? *buffers.decoderCopy : *buffers.jointInput->decoderStep();
    if (auto prepared =
            populatePreparedDecoderProjection(*projection, decoderStepIn, buffers.decoderHidden);
        !prepared) {
        return Unexpected{prepared.error()};
    }
    if (typed) {
        buffers.jointDecoderInput = denseFloats(buffers.decoderCopy, buffers.decoderHidden);
    }
    return {};
}

Expected<TdtDecoderV3::JointDecision, TranscriptionError>
TdtDecoderV3::jointStep(std::int64_t frame, const EncoderFrameView& view, Buffers& buffers,
                        ml::Model& jointModel, std::int32_t boostingState) {
    if (buffers.joint != nullptr) {
        if (frame < 0 || frame >= buffers.joint->projectedFrameCount()) {
            return Unexpected{ASRError::processingFailed("Encoder frame index out of range: " +
                                                         std::to_string(frame))};
        }
        const auto decided = buffers.joint->decideAt(frame, buffers.jointDecoderInput);
        auto decision = makeDecision(decided.token, decided.probability, decided.durationIndex);
        if (decision && boostingTree_ && decision->token != config_.tdtConfig.blankId) {
            boost(*decision, *buffers.joint, boostingState, buffers);
        }
        return decision;
    }
    auto& encoderStep = *buffers.jointInput->encoderStep();
    if (auto copied = view.copyFrame(frame, encoderStep.data<float>(), buffers.encoderStepStride);
        !copied) {
        return Unexpected{copied.error()};
    }
    auto output = jointModel.predict(*buffers.jointInput, buffers.jointOptions);
    if (!output) {
        return Unexpected{output.error()};
    }
    const auto& provider = **output;
    auto token =
        extractFeatureValue(provider, "token_id", "Joint decision output missing token_id");
    if (!token) {
        return Unexpected{token.error()};
    }
    auto probability =
        extractFeatureValue(provider, "token_prob", "Joint decision output missing token_prob");
    if (!probability) {
        return Unexpected{probability.error()};
    }
    auto duration =
        extractFeatureValue(provider, "duration", "Joint decision output missing duration");
    if (!duration) {
        return Unexpected{duration.error()};
    }
    if ((*token)->count() != 1 || (*probability)->count() != 1 || (*duration)->count() != 1) {
        return Unexpected{
            ASRError::processingFailed("Joint decision returned unexpected tensor shapes")};
    }
    return makeDecision(static_cast<int>((*token)->valueAt(0)),
                        static_cast<float>((*probability)->valueAt(0)),
                        static_cast<int>((*duration)->valueAt(0)));
}

Expected<TdtDecoderV3::JointDecision, TranscriptionError>
TdtDecoderV3::makeDecision(int token, float probability, int durationIndex) const {
    JointDecision decision;
    decision.token = token;
    decision.confidence = std::isfinite(probability) ? std::clamp(probability, 0.0f, 1.0f) : 0.0f;
    auto bin = mapDurationBin(durationIndex, config_.tdtConfig.durationBins);
    if (!bin) {
        return Unexpected{bin.error()};
    }
    decision.duration = *bin;
    return decision;
}

Expected<void, TranscriptionError> TdtDecoderV3::prepareTypedPath(ml::Model& decoderModel,
                                                                  ml::Model& jointModel,
                                                                  const EncoderFrameView& view,
                                                                  const TdtDecoderState& state,
                                                                  Buffers& buffers) {
    auto* decoder = dynamic_cast<ml::DecoderModel*>(&decoderModel);
    auto* joint = dynamic_cast<ml::JointDecisionModel*>(&jointModel);
    if (decoder == nullptr || joint == nullptr) {
        return {}; // other models go through the named-feature API
    }
    auto& prediction = decoder->network();
    auto& jointNetwork = joint->network();
    const std::int64_t stateSize = prediction.layerCount() * prediction.hiddenSize();
    // Anything that does not fit is left to the named-feature path, which reports it.
    if (prediction.hiddenSize() != jointNetwork.decoderSize() ||
        jointNetwork.encoderSize() != view.hiddenSize || view.hiddenStride == 0 ||
        denseFloats(state.hiddenState, stateSize).empty() ||
        denseFloats(state.cellState, stateSize).empty()) {
        return {};
    }
    auto output = ml::MultiArray::create({1, prediction.hiddenSize(), 1}, ml::DataType::Float32);
    auto copy = ml::MultiArray::create({1, prediction.hiddenSize(), 1}, ml::DataType::Float32);
    if (!output || !copy) {
        return Unexpected{!output ? output.error() : copy.error()};
    }
    buffers.decoderOutput = *output;
    buffers.decoderCopy = *copy;
    buffers.predictionLock = decoder->lockForDirectUse();
    buffers.jointLock = joint->lockForDirectUse();
    if (auto projected = jointNetwork.projectEncoderFrames(
            view.basePointer + view.timeBaseOffset, view.count, view.timeStride, view.hiddenStride);
        !projected) {
        return Unexpected{projected.error()};
    }
    buffers.prediction = &prediction;
    buffers.joint = &jointNetwork;
    return {};
}

Expected<void, TranscriptionError> TdtDecoderV3::emit(const JointDecision& decision, int timestamp,
                                                      Buffers& buffers, ml::Model& decoderModel,
                                                      TdtDecoderState& state,
                                                      TdtHypothesis& hypothesis) {
    hypothesis.ySequence.push_back(decision.token);
    hypothesis.timestamps.push_back(timestamp);
    hypothesis.tokenConfidences.push_back(decision.confidence);
    hypothesis.score += decision.confidence;
    if (boostingTree_) {
        hypothesis.boostedTokens.push_back(decision.boosted);
        state.boostingState = boostingTree_->next(state.boostingState, decision.token);
    }
    auto fed = decoderStep(decision.token, buffers, decoderModel, state);
    if (!fed) {
        return Unexpected{fed.error()};
    }
    state.predictorOutput = *fed;
    return {};
}

Expected<TdtHypothesis, TranscriptionError> TdtDecoderV3::decodeWithTimings(
    const ml::MultiArrayRef& encoderOutput, int encoderSequenceLength, int actualAudioFrames,
    ml::Model& decoderModel, ml::Model& jointModel, TdtDecoderState& decoderState,
    int contextFrameAdjustment, bool isLastChunk, int globalFrameOffset) {
    auto& state = decoderState;
    if (encoderSequenceLength < 2) {
        return emptyHypothesis(state);
    }
    const std::int64_t encoderHidden = inputWidth(jointModel, "encoder_step", 1024);
    auto view = EncoderFrameView::make(encoderOutput, encoderSequenceLength, encoderHidden);
    if (!view) {
        return Unexpected{view.error()};
    }

    int t = contextFrameAdjustment;
    if (state.timeJump) {
        const int jump = *state.timeJump;
        t = (jump == 0 && contextFrameAdjustment == 0) ? 25
                                                       : std::max(0, jump + contextFrameAdjustment);
    }
    const int lastFrame = std::min(actualAudioFrames, encoderSequenceLength);
    if (t >= lastFrame) {
        return emptyHypothesis(state);
    }

    Buffers buffers;
    buffers.decoderHidden = inputWidth(jointModel, "decoder_step", 640);
    auto targets = aligned({1, 1}, ml::DataType::Int32);
    auto targetLength = aligned({1}, ml::DataType::Int32);
    auto encoderStep = aligned({1, encoderHidden, 1}, ml::DataType::Float32);
    auto decoderStepArray = aligned({1, buffers.decoderHidden, 1}, ml::DataType::Float32);
    auto tokenOut = aligned({1, 1, 1}, ml::DataType::Int32);
    auto probabilityOut = aligned({1, 1, 1}, ml::DataType::Float32);
    auto durationOut = aligned({1, 1, 1}, ml::DataType::Int32);
    for (const auto* made : {&targets, &targetLength, &encoderStep, &decoderStepArray, &tokenOut,
                             &probabilityOut, &durationOut}) {
        if (!*made) {
            return Unexpected{made->error()};
        }
    }
    buffers.targets = *targets;
    buffers.targetLength = *targetLength;
    buffers.targetLength->data<std::int32_t>()[0] = 1;
    buffers.encoderStepStride = (*encoderStep)->strides()[1];
    buffers.jointInput = std::make_unique<ReusableJointInput>(*encoderStep, *decoderStepArray);
    buffers.jointOptions.outputBackings = {
        {"token_id", *tokenOut}, {"token_prob", *probabilityOut}, {"duration", *durationOut}};
    if (auto typed = prepareTypedPath(decoderModel, jointModel, *view, state, buffers); !typed) {
        return Unexpected{typed.error()};
    }
    if (boostingTree_) {
        const bool labelsFit = buffers.joint != nullptr &&
                               buffers.joint->tokenCount() == config_.tdtConfig.blankId + 1 &&
                               boostingTree_->maxToken() < config_.tdtConfig.blankId;
        if (!labelsFit) {
            logger_.warning("Vocabulary boosting needs Quillo's own joint network with the blank "
                            "after every token; decoding without it");
            boostingTree_.reset();
        } else if (state.boostingState < 0 ||
                   static_cast<std::size_t>(state.boostingState) >= boostingTree_->stateCount()) {
            state.boostingState = BoostingTree::rootState; // carried from another tree
        }
    }

    const int blankId = config_.tdtConfig.blankId;
    if (!state.lastToken && !state.predictorOutput) {
        auto primed = decoderStep(blankId, buffers, decoderModel, state);
        if (!primed) {
            return Unexpected{primed.error()};
        }
        state.predictorOutput = *primed;
    }

    std::optional<int> lastToken = state.lastToken;
    TdtHypothesis hypothesis;
    int emitted = 0;
    int lastEmissionFrame = -1;
    int emissionsAtFrame = 0;
    while (t < lastFrame) {
        ml::MultiArrayRef projection = state.predictorOutput;
        if (!projection) {
            auto fed = decoderStep(lastToken.value_or(blankId), buffers, decoderModel, state);
            if (!fed) {
                return Unexpected{fed.error()};
            }
            projection = *fed;
        }
        if (auto used = useDecoderOutput(projection, buffers); !used) {
            return Unexpected{used.error()};
        }
        auto decision =
            jointStep(std::min(t, lastFrame - 1), *view, buffers, jointModel, state.boostingState);
        if (!decision) {
            return Unexpected{decision.error()};
        }
        bool blank = decision->token == blankId;
        int advance = 0;
        if (blank) {
            advance = std::max(decision->duration, 1);
        } else {
            // A token of duration 0 keeps the frame for the next token, as the model says; the
            // per-frame limit below moves decoding on after maxSymbolsPerStep of them.
            advance = decision->duration;
        }
        int next = t + advance;
        int frame = t;
        // Blank run: move on through the encoder with the same decoder output.
        while (blank && next < lastFrame) {
            frame = next;
            decision = jointStep(frame, *view, buffers, jointModel, state.boostingState);
            if (!decision) {
                return Unexpected{decision.error()};
            }
            blank = decision->token == blankId;
            advance = blank ? std::max(decision->duration, 1) : decision->duration;
            next = frame + advance;
        }
        if (blank) {
            t = next;
            break;
        }
        if (++emitted > config_.tdtConfig.maxTokensPerChunk) {
            t = next;
            break;
        }
        if (auto emittedToken = emit(*decision, frame + globalFrameOffset, buffers, decoderModel,
                                     state, hypothesis);
            !emittedToken) {
            return Unexpected{emittedToken.error()};
        }
        lastToken = decision->token;

        if (frame == lastEmissionFrame) {
            ++emissionsAtFrame;
        } else {
            lastEmissionFrame = frame;
            emissionsAtFrame = 1;
        }
        if (emissionsAtFrame >= config_.tdtConfig.maxSymbolsPerStep) {
            // Move past a frame that has given its share of tokens; at the last frame this
            // ends the decode instead of emitting there again and again.
            t = next + 1;
            lastEmissionFrame = -1;
            emissionsAtFrame = 0;
        } else {
            t = next;
        }
    }

    if (isLastChunk) {
        if (config_.tdtConfig.maxSymbolsPerStep >= 1) {
            auto flushed = tailFlush(t, lastFrame, globalFrameOffset, *view, buffers, decoderModel,
                                     jointModel, state, lastToken, hypothesis);
            if (!flushed) {
                return Unexpected{flushed.error()};
            }
        }
        state.predictorOutput.reset();
    }
    if (lastToken && std::ranges::find(tokensDroppingCachedOutput, *lastToken) !=
                         tokensDroppingCachedOutput.end()) {
        state.predictorOutput.reset();
    }
    state.lastToken = lastToken;
    if (isLastChunk) {
        state.timeJump.reset();
    } else {
        state.timeJump = t - lastFrame;
    }
    hypothesis.decState = state;
    hypothesis.lastToken = state.lastToken;
    return hypothesis;
}

Expected<void, TranscriptionError>
TdtDecoderV3::tailFlush(int startFrame, int lastFrame, int globalFrameOffset,
                        const EncoderFrameView& view, Buffers& buffers, ml::Model& decoderModel,
                        ml::Model& jointModel, TdtDecoderState& state,
                        std::optional<int>& lastToken, TdtHypothesis& hypothesis) {
    const int blankId = config_.tdtConfig.blankId;
    const auto count = static_cast<int>(view.count);
    int s = startFrame;
    int blanks = 0;
    for (int attempt = 0; attempt < config_.tdtConfig.maxSymbolsPerStep; ++attempt) {
        if (blanks >= config_.tdtConfig.consecutiveBlankLimit) {
            break;
        }
        ml::MultiArrayRef projection = state.predictorOutput;
        if (!projection) {
            auto fed = decoderStep(lastToken.value_or(blankId), buffers, decoderModel, state);
            if (!fed) {
                return Unexpected{fed.error()};
            }
            projection = *fed;
        }
        const std::array<int, 3> probes{std::min(s, count - 1), std::min(lastFrame - 1, count - 1),
                                        std::min(std::max(lastFrame - 2, 0), count - 1)};
        if (auto used = useDecoderOutput(projection, buffers); !used) {
            return Unexpected{used.error()};
        }
        auto decision = jointStep(probes[static_cast<std::size_t>(attempt % 3)], view, buffers,
                                  jointModel, state.boostingState);
        if (!decision) {
            return Unexpected{decision.error()};
        }
        if (decision->token != blankId) {
            if (auto emittedToken = emit(*decision, std::min(s, lastFrame - 1) + globalFrameOffset,
                                         buffers, decoderModel, state, hypothesis);
                !emittedToken) {
                return Unexpected{emittedToken.error()};
            }
            lastToken = decision->token;
            blanks = 0;
        } else {
            ++blanks;
        }
        s = std::min(s + std::max(decision->duration, 1), lastFrame);
    }
    return {};
}

} // namespace quillo::speech
