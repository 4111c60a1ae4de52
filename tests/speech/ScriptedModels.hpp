#pragma once

// Decoder and joint networks that answer from a script, so the decoding loop can be driven
// through exact situations: the joint replies in call order and records the encoder frame it was
// shown; the decoder records the tokens it is fed and reports the fed token as its output.

#include "ml/Model.hpp"

#include <cmath>
#include <deque>
#include <ostream>
#include <vector>

namespace quillo::speech::testing {

constexpr std::int64_t scriptedEncoderHidden = 4;
constexpr std::int64_t scriptedDecoderHidden = 3;

// One joint answer: the best token, its probability and the index of its duration bin.
struct JointAnswer {
    int token = 0;
    float probability = 0.9f;
    int durationIndex = 1;
};

class ScriptedJoint final : public ml::Model {
public:
    // Once the script is spent, every further step answers `fallback` (a blank by default).
    ScriptedJoint(std::vector<JointAnswer> script, JointAnswer fallback)
        : Model({{{"encoder_step", ml::DataType::Float32, {1, scriptedEncoderHidden, 1}},
                  {"decoder_step", ml::DataType::Float32, {1, scriptedDecoderHidden, 1}}},
                 {{"token_id", ml::DataType::Int32, {1, 1, 1}},
                  {"token_prob", ml::DataType::Float32, {1, 1, 1}},
                  {"duration", ml::DataType::Int32, {1, 1, 1}}}},
                {}),
          script_(script.begin(), script.end()), fallback_(fallback) {}

    std::vector<int> framesSeen;       // encoder frame of each joint step
    std::vector<int> decoderTokenSeen; // token whose decoder output each step saw

protected:
    Expected<void, ml::MLError> evaluate(const ml::FeatureProvider& input,
                                         Outputs& outputs) override {
        framesSeen.push_back(static_cast<int>(input.featureValue("encoder_step")->valueAt(0)));
        decoderTokenSeen.push_back(
            static_cast<int>(std::lround(input.featureValue("decoder_step")->valueAt(0))));
        JointAnswer answer = fallback_;
        if (!script_.empty()) {
            answer = script_.front();
            script_.pop_front();
        }
        auto token = outputs.make("token_id", {1, 1, 1});
        auto probability = outputs.make("token_prob", {1, 1, 1});
        auto duration = outputs.make("duration", {1, 1, 1});
        (*token)->setValue(0, answer.token);
        (*probability)->data<float>()[0] = answer.probability;
        (*duration)->setValue(0, answer.durationIndex);
        return {};
    }

private:
    std::deque<JointAnswer> script_;
    JointAnswer fallback_;
};

class ScriptedDecoder final : public ml::Model {
public:
    ScriptedDecoder()
        : Model({{{"targets", ml::DataType::Int32, {1, 1}},
                  {"target_length", ml::DataType::Int32, {1}},
                  {"h_in", ml::DataType::Float32, {2, 1, scriptedDecoderHidden}},
                  {"c_in", ml::DataType::Float32, {2, 1, scriptedDecoderHidden}}},
                 {{"decoder", ml::DataType::Float32, {1, scriptedDecoderHidden, 1}},
                  {"h_out", ml::DataType::Float32, {2, 1, scriptedDecoderHidden}},
                  {"c_out", ml::DataType::Float32, {2, 1, scriptedDecoderHidden}}}},
                {}) {}

    std::vector<int> fed; // tokens fed, in order

protected:
    Expected<void, ml::MLError> evaluate(const ml::FeatureProvider& input,
                                         Outputs& outputs) override {
        const int token = static_cast<int>(input.featureValue("targets")->valueAt(0));
        fed.push_back(token);
        const double steps = input.featureValue("h_in")->valueAt(0);
        auto decoder = outputs.make("decoder", {1, scriptedDecoderHidden, 1});
        auto h = outputs.make("h_out", {2, 1, scriptedDecoderHidden});
        auto c = outputs.make("c_out", {2, 1, scriptedDecoderHidden});
        (*decoder)->setZero();
        (*decoder)->setValue(0, token);
        (*h)->setZero();
        (*h)->setValue(0, steps + 1); // counts the steps taken since the last reset
        (*c)->setZero();
        return {};
    }
};

} // namespace quillo::speech::testing

namespace quillo::speech::testing {

// What the front end was handed for one window.
struct WindowCall {
    std::int64_t windowSamples = 0; // the array's length
    int audioLength = 0;            // "audio_length"
    float firstSample = 0;          // tells which part of the recording the window starts at
    bool operator==(const WindowCall&) const = default;
};

inline void PrintTo(const WindowCall& call, std::ostream* out) {
    *out << "{" << call.windowSamples << ", " << call.audioLength << ", " << call.firstSample
         << "}";
}

// A preprocessor that records its calls and passes the length on as "mel_length".
class RecordingPreprocessor final : public ml::Model {
public:
    RecordingPreprocessor()
        : Model({{{"audio_signal", ml::DataType::Float32, {1, -1}},
                  {"audio_length", ml::DataType::Int32, {1}}},
                 {{"mel", ml::DataType::Float32, {1, 1, 1}},
                  {"mel_length", ml::DataType::Int32, {1}}}},
                {}) {}

    std::vector<WindowCall> calls;

protected:
    Expected<void, ml::MLError> evaluate(const ml::FeatureProvider& input,
                                         Outputs& outputs) override {
        const auto& signal = *input.featureValue("audio_signal");
        const int length = static_cast<int>(input.featureValue("audio_length")->valueAt(0));
        calls.push_back({signal.shape()[1], length, static_cast<float>(signal.valueAt(0))});
        auto mel = outputs.make("mel", {1, 1, 1});
        auto melLength = outputs.make("mel_length", {1});
        (*mel)->setZero();
        (*melLength)->setValue(0, length);
        return {};
    }
};

// An encoder whose frame t holds t, with one frame per 1280 samples of "mel_length".
class FrameIndexEncoder final : public ml::Model {
public:
    static constexpr std::int64_t frames = 188;
    FrameIndexEncoder()
        : Model({{{"mel", ml::DataType::Float32, {1, 1, 1}},
                  {"mel_length", ml::DataType::Int32, {1}}},
                 {{"encoder", ml::DataType::Float32, {1, scriptedEncoderHidden, frames}},
                  {"encoder_length", ml::DataType::Int32, {1}}}},
                {}) {}

protected:
    Expected<void, ml::MLError> evaluate(const ml::FeatureProvider& input,
                                         Outputs& outputs) override {
        const auto samples =
            static_cast<std::int64_t>(input.featureValue("mel_length")->valueAt(0));
        auto encoder = outputs.make("encoder", {1, scriptedEncoderHidden, frames});
        auto length = outputs.make("encoder_length", {1});
        (*encoder)->setZero();
        for (std::int64_t t = 0; t < frames; ++t) {
            (*encoder)->setValue(t, static_cast<double>(t));
        }
        (*length)->setValue(0, static_cast<double>(std::min(frames, (samples + 1279) / 1280)));
        return {};
    }
};

} // namespace quillo::speech::testing
