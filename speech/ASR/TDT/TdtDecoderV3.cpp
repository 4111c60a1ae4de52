/*
 * Decodes one encoded window greedily. decodeWithTimings checks the window and the state, has the
 * networks attend the encoder frames, then alternates joint decisions with feeding each emitted
 * token to the prediction network, jumping ahead by each decision's duration. A Step bundles the
 * networks, the caller's state and buffers reused across the decode, and decideAt, skipBlanks,
 * emitToken and useCachedOrFeed all work through it. The state carries the cached prediction
 * output, the last token and the time jump past the window's last frame, so the next call resumes
 * where this one stopped. On the last window tailFlush probes the final frames for tokens the main
 * loop left behind.
 */
#include "speech/ASR/TDT/TdtDecoderV3.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

namespace quillo::speech {

namespace {

// Used when a window is too short to decode or has no frames left to start from; it carries the
// caller's state unchanged, so the next window resumes from it.
TdtHypothesis emptyHypothesis(const TdtDecoderState& state) {
    TdtHypothesis hypothesis;
    hypothesis.decState = state;
    return hypothesis;
}

} // namespace

// Holds references to the caller's networks and state, so every feed and every boosting-state
// update lands in the state the caller gets back; a Step lives only for the decode that built it.
struct TdtDecoderV3::Step {
    Step(ml::ParakeetNetworks& decoding, TdtDecoderState& decoded)
        : networks(decoding), state(decoded) {}

    ml::ParakeetNetworks& networks;
    TdtDecoderState& state;
    std::int32_t tokenCount = 0;
    std::int64_t frames = 0;        // the attended frames decisions may pick from
    std::vector<float> output;      // the prediction network's output for the last token fed
    // Re-pointed by useCachedOrFeed at the start of each decision run, either at the state's
    // cached output or at output.
    std::span<const float> current; // the prediction output the next decision sees
    int globalFrameOffset = 0;      // the window's first frame in the recording
    bool boosting = false;
    // The tree's scores of every label from one tree state, kept until it changes.
    std::vector<float> boostingScores;
    // -1 matches no tree state, so the first boost of a decode always fills the cache.
    std::int32_t boostingScoresState = -1;
};

TdtDecoderV3::TdtDecoderV3(ASRConfig config, AppLogger logger)
    : logger_(std::move(logger)), config_(std::move(config)) {}

// An empty tree counts as no tree, so boosting stays off and decodes skip every boosting step;
// alpha is stored either way.
void TdtDecoderV3::useBoosting(std::shared_ptr<const BoostingTree> tree, float alpha) {
    boostingTree_ = tree && !tree->empty() ? std::move(tree) : nullptr;
    boostingAlpha_ = alpha;
}

// Turns the joint's duration class index into a frame count; e.g. with bins {0, 1, 2, 3, 4}, index
// 2 gives 2 frames, and index 5 is an error rather than a read past the end.
Expected<int, RecognitionError> TdtDecoderV3::mapDurationBin(int index,
                                                             const std::vector<int>& durationBins) {
    if (index < 0 || static_cast<std::size_t>(index) >= durationBins.size()) {
        return Unexpected{RecognitionError::processingFailed("Duration bin index out of range: " +
                                                             std::to_string(index))};
    }
    return durationBins[static_cast<std::size_t>(index)];
}

// Runs one prediction-network step, updating the hidden and cell state in place and writing
// step.output; tokens outside [0, tokenCount) are refused before the network sees them.
Expected<void, RecognitionError> TdtDecoderV3::feed(int token, Step& step) const {
    if (token < 0 || token >= step.tokenCount) {
        return Unexpected{ml::MLError{ml::MLError::Kind::invalidInput,
                                      "Token " + std::to_string(token) +
                                          " is outside the vocabulary (0-" +
                                          std::to_string(step.tokenCount - 1) + ")"}};
    }
    step.networks.predict(token, step.state.hiddenState, step.state.cellState, step.output);
    return {};
}

Expected<void, RecognitionError> TdtDecoderV3::useCachedOrFeed(std::optional<int> lastToken,
                                                               Step& step) const {
    // A cached output already reflects the last token, so feeding it again would advance the LSTM
    // state a second time.
    if (step.state.predictorOutput) {
        step.current = *step.state.predictorOutput;
        return {};
    }
    // With no last token yet, the blank stands in as the start symbol.
    if (auto fed = feed(lastToken.value_or(config_.tdtConfig.blankId), step); !fed) {
        return fed;
    }
    step.current = step.output;
    return {};
}

void TdtDecoderV3::boost(Decision& decision, Step& step) const {
    // The label scores, blank last. The joint's log-softmax would subtract one constant from
    // every one of them, so the raw scores pick the same label.
    const auto logits = step.networks.lastTokenLogits();
    // labels leaves out the blank, which is the final logit; boost only runs for non-blank
    // decisions, so the blank is never a candidate.
    const std::size_t labels = logits.size() - 1;
    const std::int32_t treeState = step.state.boostingState;
    // The tree's scores depend only on the tree state, which changes only when a token is emitted,
    // so repeated boosts at one state reuse the cached vector.
    if (step.boostingScoresState != treeState) {
        step.boostingScores.resize(labels);
        boostingTree_->scores(treeState, step.boostingScores);
        step.boostingScoresState = treeState;
    }
    // Ties keep the lower label, since only a strictly greater score replaces the choice.
    std::size_t chosen = 0;
    float chosenScore = -std::numeric_limits<float>::infinity();
    for (std::size_t label = 0; label < labels; ++label) {
        const float score = logits[label] + step.boostingScores[label] * boostingAlpha_;
        if (score > chosenScore) {
            chosenScore = score;
            chosen = label;
        }
    }
    const auto unbiased = static_cast<std::size_t>(decision.token);
    // When the boost agrees with the joint, the confidence and the boosted flag stay as the joint
    // left them.
    if (chosen == unbiased) {
        return;
    }
    // Its own probability: softmax(chosen) = softmax(unbiased best) × exp(chosen - best).
    decision.confidence =
        std::clamp(decision.confidence * std::exp(logits[chosen] - logits[unbiased]), 0.0f, 1.0f);
    // For instance, a joint best of probability 0.6 with logit 5.0 and a chosen label of logit 4.0
    // gives 0.6 × e^−1 ≈ 0.22; the clamp keeps the result within [0, 1].
    decision.token = static_cast<int>(chosen);
    decision.boosted = true;
}

// A NaN or infinite probability becomes confidence 0 instead of spreading into the hypothesis
// score, and a bad duration index fails the whole decision.
Expected<TdtDecoderV3::Decision, RecognitionError>
TdtDecoderV3::makeDecision(const ml::JointDecision& decided) const {
    Decision decision;
    decision.token = decided.token;
    decision.confidence =
        std::isfinite(decided.probability) ? std::clamp(decided.probability, 0.0f, 1.0f) : 0.0f;
    auto bin = mapDurationBin(decided.durationIndex, config_.tdtConfig.durationBins);
    if (!bin) {
        return Unexpected{bin.error()};
    }
    decision.duration = *bin;
    return decision;
}

Expected<TdtDecoderV3::Decision, RecognitionError> TdtDecoderV3::decideAt(std::int64_t frame,
                                                                          Step& step) const {
    // Frames are checked against all valid encoder frames, not lastFrame, so the tail flush may
    // probe frames past the window's own audio.
    if (frame < 0 || frame >= step.frames) {
        return Unexpected{RecognitionError::processingFailed("Encoder frame index out of range: " +
                                                             std::to_string(frame))};
    }
    auto decision = makeDecision(step.networks.decide(frame, step.current));
    // Boosting never turns a blank into a token or a token into a blank; it only re-picks among
    // tokens, and a failed decision passes through unboosted.
    if (decision && step.boosting && decision->token != config_.tdtConfig.blankId) {
        boost(*decision, step);
    }
    return decision;
}

// The boosting tree advances on the emitted token, then the token is fed and the fresh output is
// cached, so the next iteration's useCachedOrFeed reuses it instead of feeding the same token
// again.
Expected<void, RecognitionError> TdtDecoderV3::emitToken(const Decision& decision, int timestamp,
                                                         Step& step,
                                                         TdtHypothesis& hypothesis) const {
    hypothesis.ySequence.push_back(decision.token);
    hypothesis.timestamps.push_back(timestamp);
    hypothesis.tokenConfidences.push_back(decision.confidence);
    hypothesis.score += decision.confidence;
    if (step.boosting) {
        hypothesis.boostedTokens.push_back(decision.boosted);
        step.state.boostingState = boostingTree_->next(step.state.boostingState, decision.token);
    }
    if (auto fed = feed(decision.token, step); !fed) {
        return fed;
    }
    step.state.predictorOutput = step.output;
    return {};
}

// boost treats labels 0 to blankId − 1 as tokens and the blank as the last logit, so the network
// must have exactly blankId + 1 tokens and the tree must name none at or past the blank.
bool TdtDecoderV3::boostingFits(const ml::ParakeetNetworks& networks) const {
    return networks.sizes().tokenCount == config_.tdtConfig.blankId + 1 &&
           boostingTree_->maxToken() < config_.tdtConfig.blankId;
}

// On return, frame is the frame of the returned decision and next is where decoding goes after it;
// if the run reaches lastFrame, the returned decision is still a blank.
Expected<TdtDecoderV3::Decision, RecognitionError> TdtDecoderV3::skipBlanks(Decision decision,
                                                                            int& frame, int& next,
                                                                            int lastFrame,
                                                                            Step& step) const {
    const int blankId = config_.tdtConfig.blankId;
    bool blank = decision.token == blankId;
    // A token of duration 0 keeps the frame for the next token, as the model says; the
    // per-frame limit moves decoding on after maxSymbolsPerStep of them.
    next = frame + (blank ? std::max(decision.duration, 1) : decision.duration);
    // Blank run: move on through the encoder with the same prediction output.
    while (blank && next < lastFrame) {
        frame = next;
        auto decided = decideAt(frame, step);
        if (!decided) {
            return Unexpected{decided.error()};
        }
        decision = *decided;
        blank = decision.token == blankId;
        // E.g. at frame 10 a blank of duration 0 gives next 11 and a blank of duration 3 gives 13.
        next = frame + (blank ? std::max(decision.duration, 1) : decision.duration);
    }
    return decision;
}

// Fails before attending when the state's arrays don't match layers × hidden, and returns an empty
// hypothesis with the state unchanged when fewer than 2 frames are valid or the start lies at or
// past lastFrame.
Expected<TdtHypothesis, RecognitionError>
TdtDecoderV3::decodeWithTimings(const ml::EncodedWindow& encoded, ml::ParakeetNetworks& networks,
                                TdtDecoderState& state, const WindowPlacement& placement) {
    const int encoderSequenceLength = encoded.validFrames;
    if (encoderSequenceLength < 2) {
        return emptyHypothesis(state);
    }
    // Without a carried jump, decoding starts right after the left context.
    int t = placement.contextFrameAdjustment;
    if (state.timeJump) {
        const int jump = *state.timeJump;
        // A carried jump is how far the previous decode ran past its last frame; adding this
        // window's context places it among the new frames, e.g. jump 2 with 10 context frames
        // starts at 12, and a negative sum is clamped to 0.
        t = (jump == 0 && placement.contextFrameAdjustment == 0)
                ? 25
                : std::max(0, jump + placement.contextFrameAdjustment);
    }
    const int lastFrame = std::min(placement.actualAudioFrames, encoderSequenceLength);
    if (t >= lastFrame) {
        return emptyHypothesis(state);
    }
    const auto sizes = networks.sizes();
    if (state.hiddenState.size() != static_cast<std::size_t>(sizes.predictionLayers) *
                                        static_cast<std::size_t>(sizes.predictionHidden) ||
        state.cellState.size() != state.hiddenState.size()) {
        return Unexpected{RecognitionError::processingFailed(
            "The decoder state does not fit the prediction network (" +
            std::to_string(sizes.predictionLayers) + " x " +
            std::to_string(sizes.predictionHidden) + ")")};
    }
    // Prepares the encoder frames once for the whole window; every later decision reads them by
    // frame index.
    if (auto attended = networks.attend(encoded); !attended) {
        return Unexpected{attended.error()};
    }
    Step step(networks, state);
    step.tokenCount = sizes.tokenCount;
    step.frames = encoderSequenceLength;
    step.globalFrameOffset = placement.globalFrameOffset;
    // Sized once to the hidden width so every feed writes into the same buffer.
    step.output.assign(static_cast<std::size_t>(sizes.predictionHidden), 0.0f);
    // The fit is checked on every decode because the networks come with each call.
    if (boostingTree_) {
        step.boosting = boostingFits(networks);
        if (!step.boosting) {
            logger_.warning("Vocabulary boosting needs a joint network with the blank after every "
                            "token; decoding without it");
        } else if (state.boostingState < 0 ||
                   static_cast<std::size_t>(state.boostingState) >= boostingTree_->stateCount()) {
            state.boostingState = BoostingTree::rootState; // carried from another tree
        }
    }

    const int blankId = config_.tdtConfig.blankId;
    // A fresh state is primed by feeding the blank once and caching the output, so the first
    // decision has a prediction output without emitting anything.
    if (!state.lastToken && !state.predictorOutput) {
        if (auto primed = feed(blankId, step); !primed) {
            return Unexpected{primed.error()};
        }
        state.predictorOutput = step.output;
    }

    // A local copy; the state's lastToken is written only at the end, after the drop rules.
    std::optional<int> lastToken = state.lastToken;
    TdtHypothesis hypothesis;
    int emitted = 0;
    // -1 means no emission frame yet, since no real frame is negative.
    int lastEmissionFrame = -1;
    int emissionsAtFrame = 0;
    while (t < lastFrame) {
        if (auto ready = useCachedOrFeed(lastToken, step); !ready) {
            return Unexpected{ready.error()};
        }
        int frame = t;
        auto first = decideAt(frame, step);
        if (!first) {
            return Unexpected{first.error()};
        }
        int next = 0;
        auto decision = skipBlanks(*first, frame, next, lastFrame, step);
        if (!decision) {
            return Unexpected{decision.error()};
        }
        // A blank here means the blank run reached lastFrame. The limit is counted before
        // emitting, so with maxTokensPerChunk 3 the fourth token is dropped and t moves past it.
        if (decision->token == blankId || ++emitted > config_.tdtConfig.maxTokensPerChunk) {
            t = next;
            break;
        }
        // Timestamps are recording frames: the window frame plus globalFrameOffset.
        if (auto done = emitToken(*decision, frame + step.globalFrameOffset, step, hypothesis);
            !done) {
            return Unexpected{done.error()};
        }
        lastToken = decision->token;

        // Tokens of duration 0 keep frame unchanged, so consecutive emissions at one frame are
        // counted here.
        if (frame == lastEmissionFrame) {
            ++emissionsAtFrame;
        } else {
            lastEmissionFrame = frame;
            emissionsAtFrame = 1;
        }
        // E.g. with maxSymbolsPerStep 2, a second duration-0 token at frame 7 sets t to 8 rather
        // than 7.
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

    // With the cached output dropped after the last window, a later decode on this state feeds
    // lastToken again before its first decision.
    if (placement.isLastChunk) {
        if (config_.tdtConfig.maxSymbolsPerStep >= 1) {
            if (auto flushed = tailFlush(t, lastFrame, step, lastToken, hypothesis); !flushed) {
                return Unexpected{flushed.error()};
            }
        }
        state.predictorOutput.reset();
    }
    // After any of the listed tokens the cached output is dropped as well, so the next decode
    // feeds that token again.
    if (lastToken && std::ranges::find(tokensDroppingCachedOutput, *lastToken) !=
                         tokensDroppingCachedOutput.end()) {
        state.predictorOutput.reset();
    }
    state.lastToken = lastToken;
    if (placement.isLastChunk) {
        state.timeJump.reset();
    } else {
        // E.g. t 52 with lastFrame 50 stores 2 for the next window to add to its context; a
        // token-limit stop before lastFrame stores a negative jump.
        state.timeJump = t - lastFrame;
    }
    hypothesis.decState = state;
    hypothesis.lastToken = state.lastToken;
    return hypothesis;
}

// Gives the last window's final frames up to maxSymbolsPerStep more decisions and stops early
// after consecutiveBlankLimit blanks in a row; each token resets that count, and timestamps are
// clamped to lastFrame − 1.
Expected<void, RecognitionError> TdtDecoderV3::tailFlush(int startFrame, int lastFrame, Step& step,
                                                         std::optional<int>& lastToken,
                                                         TdtHypothesis& hypothesis) const {
    const int blankId = config_.tdtConfig.blankId;
    const auto count = static_cast<int>(step.frames);
    int s = startFrame;
    int blanks = 0;
    for (int attempt = 0; attempt < config_.tdtConfig.maxSymbolsPerStep; ++attempt) {
        if (blanks >= config_.tdtConfig.consecutiveBlankLimit) {
            break;
        }
        if (auto ready = useCachedOrFeed(lastToken, step); !ready) {
            return ready;
        }
        // E.g. with s 47, lastFrame 50 and 60 valid frames, the probes are 47, 49 and 48; the
        // attempts cycle through them while s advances.
        const std::array<int, 3> probes{std::min(s, count - 1), std::min(lastFrame - 1, count - 1),
                                        std::min(std::max(lastFrame - 2, 0), count - 1)};
        auto decision = decideAt(probes[static_cast<std::size_t>(attempt % 3)], step);
        if (!decision) {
            return Unexpected{decision.error()};
        }
        if (decision->token != blankId) {
            if (auto done =
                    emitToken(*decision, std::min(s, lastFrame - 1) + step.globalFrameOffset, step,
                              hypothesis);
                !done) {
                return done;
            }
            lastToken = decision->token;
            blanks = 0;
        } else {
            ++blanks;
        }
        // s advances at least one frame per attempt and never passes lastFrame.
        s = std::min(s + std::max(decision->duration, 1), lastFrame);
    }
    return {};
}

} // namespace quillo::speech
