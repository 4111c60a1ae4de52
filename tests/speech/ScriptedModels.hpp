#pragma once

// Decoder and joint networks that answer from a script, so the decoding loop can be driven
// through exact situations: the joint replies in call order and records the encoder frame it was
// shown; the decoder records the tokens it is fed and reports the fed token as its output.

#include "ml/Model.hpp"

#include <cmath>
#include <deque>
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
