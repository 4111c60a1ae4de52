#pragma once

#include "base/Expected.hpp"
#include "ml/Parakeet/ParakeetNetworks.hpp"
#include "speech/ASR/ASRConfig.hpp"
#include "speech/ASR/RecognitionError.hpp"
#include "speech/ASR/TDT/TdtDecoderState.hpp"
#include "speech/ASR/TDT/TdtHypothesis.hpp"
#include "speech/Boosting/BoostingTree.hpp"
#include "speech/System/AppLogger.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace quillo::speech {

// Where one window sits in a recording, for its decode.
struct WindowPlacement {
    int actualAudioFrames = 0;      // encoder frames that carry the window's own audio
    int contextFrameAdjustment = 0; // frames of left context before them
    bool isLastChunk = false;
    int globalFrameOffset = 0; // the window's first frame in the recording
};

// Greedy token-and-duration decoding of one encoded window with the prediction network and the
// joint. A blocking call; the state and the networks must not be used by two decodes at once.
class TdtDecoderV3 {
public:
    // Tokens after which the cached decoder output is dropped at the end of a decode.
    static constexpr std::array<int, 3> tokensDroppingCachedOutput{7883, 7952, 7948};

    explicit TdtDecoderV3(ASRConfig config, AppLogger logger = AppLogger("TDT"));

    // Boosts the tree's phrases: at a step the joint decides for a token, the token becomes the
    // best of the label scores plus alpha × the tree's scores from the state's tree state, which
    // then follows every emitted token. Whether a token or the blank comes, and its duration,
    // stay the joint's own.
    void useBoosting(std::shared_ptr<const BoostingTree> tree, float alpha);

    Expected<TdtHypothesis, RecognitionError> decodeWithTimings(const ml::EncodedWindow& encoded,
                                                                ml::ParakeetNetworks& networks,
                                                                TdtDecoderState& state,
                                                                const WindowPlacement& placement);

    static Expected<int, RecognitionError> mapDurationBin(int index,
                                                          const std::vector<int>& durationBins);

private:
    struct Decision {
        int token = 0;
        float confidence = 0;
        int duration = 0;
        bool boosted = false; // the boosting chose another token than the joint's best
    };
    // One decode's networks, state and what it reuses across its steps.
    struct Step;

    Expected<void, RecognitionError> feed(int token, Step& step) const;
    // Makes the cached prediction output the one the next decision sees, or feeds the last
    // token (the blank before any) when nothing is cached.
    Expected<void, RecognitionError> useCachedOrFeed(std::optional<int> lastToken,
                                                     Step& step) const;
    Expected<Decision, RecognitionError> decideAt(std::int64_t frame, Step& step) const;
    // The token the boosting picks over the label scores of the joint's last (non-blank) step.
    void boost(Decision& decision, Step& step) const;
    Expected<Decision, RecognitionError> makeDecision(const ml::JointDecision& decided) const;
    // Appends the token to the hypothesis and feeds it to the prediction network.
    Expected<void, RecognitionError> emitToken(const Decision& decision, int timestamp, Step& step,
                                               TdtHypothesis& hypothesis) const;
    // Follows a blank run from the decision at `frame` to the next token or the window's end.
    Expected<Decision, RecognitionError> skipBlanks(Decision decision, int& frame, int& next,
                                                    int lastFrame, Step& step) const;
    Expected<void, RecognitionError> tailFlush(int startFrame, int lastFrame, Step& step,
                                               std::optional<int>& lastToken,
                                               TdtHypothesis& hypothesis) const;
    bool boostingFits(const ml::ParakeetNetworks& networks) const;

    AppLogger logger_;
    ASRConfig config_;
    std::shared_ptr<const BoostingTree> boostingTree_; // null: boosting off
    float boostingAlpha_ = 0.0f;
};

} // namespace quillo::speech
