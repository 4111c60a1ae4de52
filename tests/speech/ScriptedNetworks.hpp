#pragma once

// Parakeet networks that answer from a script, so the recogniser and the decoding loop can be
// driven through exact situations. The front end records what it was handed; the encoder's
// frame t holds t (one frame per 1280 valid samples, at most 188); the joint replies in call
// order and records the frame it was shown; the prediction network records the tokens it is fed
// and reports the fed token as its output.

#include "ml/Parakeet/ParakeetNetworks.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <ostream>
#include <vector>

namespace quillo::speech::testing {

constexpr std::int32_t scriptedEncoderHidden = 4;
constexpr std::int32_t scriptedDecoderHidden = 3;

// One joint answer: the best token, its probability and the index of its duration bin.
struct JointAnswer {
    int token = 0;
    float probability = 0.9f;
    int durationIndex = 1;
};

// What the front end was handed for one window.
struct WindowCall {
    std::int64_t windowSamples = 0; // the buffer's length
    int audioLength = 0;            // its valid samples
    float firstSample = 0;          // tells which part of the recording the window starts at
    bool operator==(const WindowCall&) const = default;
};

inline void PrintTo(const WindowCall& call, std::ostream* out) {
    *out << "{" << call.windowSamples << ", " << call.audioLength << ", " << call.firstSample
         << "}";
}

class ScriptedNetworks final : public ml::ParakeetNetworks {
public:
    static constexpr std::int32_t encoderFrames = 188;

    // Once the script is spent, every further decision answers `fallback`. `tokenCount` counts
    // the blank, the last id.
    explicit ScriptedNetworks(std::vector<JointAnswer> script = {},
                              JointAnswer fallback = {8192, 0.9f, 4},
                              std::int32_t tokenCount = 8193)
        : script_(script.begin(), script.end()), fallback_(fallback), tokenCount_(tokenCount) {}

    std::vector<WindowCall> windows;   // each features() call
    std::vector<int> framesSeen;       // encoder frame of each decision
    std::vector<int> decoderTokenSeen; // token whose prediction output each decision saw
    std::vector<int> fed;              // tokens fed to the prediction network, in order
    std::vector<float> tokenLogits;    // what lastTokenLogits() gives (empty: a blank's one-hot)

    Sizes sizes() const override {
        return {1, scriptedEncoderHidden, 2, scriptedDecoderHidden, tokenCount_, 5};
    }

    Expected<void, ml::MLError> features(std::span<const float> audio, std::int32_t validSamples,
                                         ml::MelFeatures& out) override {
        windows.push_back({static_cast<std::int64_t>(audio.size()), validSamples,
                           audio.empty() ? 0.0f : audio[0]});
        out.values.assign(1, 0.0f);
        out.frames = 1;
        out.validFrames = validSamples; // passed on for encode()
        return {};
    }

    Expected<void, ml::MLError> encode(const ml::MelFeatures& features,
                                       ml::EncodedWindow& out) override {
        out.dim = scriptedEncoderHidden;
        out.frames = encoderFrames;
        out.values.assign(static_cast<std::size_t>(out.dim * out.frames), 0.0f);
        for (std::int32_t t = 0; t < out.frames; ++t) {
            out.values[static_cast<std::size_t>(t)] = static_cast<float>(t);
        }
        out.validFrames = std::min(encoderFrames, (features.validFrames + 1279) / 1280);
        return {};
    }

    void predict(std::int32_t token, std::span<float> h, std::span<float> c,
                 std::span<float> output) override {
        fed.push_back(token);
        std::ranges::fill(output, 0.0f);
        output[0] = static_cast<float>(token);
        const float steps = h[0];
        std::ranges::fill(h, 0.0f);
        h[0] = steps + 1; // counts the steps taken since the last reset
        std::ranges::fill(c, 0.0f);
    }

    Expected<void, ml::MLError> attend(const ml::EncodedWindow& window) override {
        attended_ = window;
        return {};
    }

    ml::JointDecision decide(std::int64_t frame, std::span<const float> predictorOutput) override {
        framesSeen.push_back(static_cast<int>(
            attended_.values[static_cast<std::size_t>(frame * attended_.timeStride())]));
        decoderTokenSeen.push_back(static_cast<int>(std::lround(predictorOutput[0])));
        JointAnswer answer = fallback_;
        if (!script_.empty()) {
            answer = script_.front();
            script_.pop_front();
        }
        if (tokenLogits.empty()) {
            lastLogits_.assign(static_cast<std::size_t>(tokenCount_), 0.0f);
            lastLogits_[static_cast<std::size_t>(std::clamp(answer.token, 0, tokenCount_ - 1))] =
                1.0f;
        } else {
            lastLogits_ = tokenLogits;
        }
        return {answer.token, answer.probability, answer.durationIndex};
    }

    std::span<const float> lastTokenLogits() const override { return lastLogits_; }

private:
    std::deque<JointAnswer> script_;
    JointAnswer fallback_;
    std::int32_t tokenCount_;
    ml::EncodedWindow attended_;
    std::vector<float> lastLogits_;
};

} // namespace quillo::speech::testing
