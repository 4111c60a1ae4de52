#include "ml/Parakeet/JointNetwork.hpp"

#include "ml/Kernels/MatrixVector.hpp"
#include "ml/Parakeet/WeightTensor.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quillo::ml {
namespace {

// First index of the largest value, as torch.argmax picks it.
std::int32_t argmax(std::span<const float> values) noexcept {
    std::size_t best = 0;
    for (std::size_t i = 1; i < values.size(); ++i) {
        if (values[i] > values[best]) {
            best = i;
        }
    }
    return static_cast<std::int32_t>(best);
}

bool sameValues(std::span<const float> a, const std::vector<float>& b) noexcept {
    return std::memcmp(a.data(), b.data(), b.size() * sizeof(float)) == 0;
}

} // namespace

Expected<JointNetwork, MLError> JointNetwork::create(const WeightSource& weights, int threads) {
    const auto& config = weights.config();
    if (config.modelDim <= 0 || config.predHidden <= 0 || config.jointHidden <= 0 ||
        config.vocabularySize <= 0 || config.durations.empty()) {
        return Unexpected{MLError{MLError::Kind::invalidModel,
                                  "The joint's sizes in the model header are invalid"}};
    }
    JointNetwork net;
    net.team_ = std::make_unique<ThreadTeam>(std::max(threads, 1));
    net.encoderSize_ = config.modelDim;
    net.decoderSize_ = config.predHidden;
    net.jointSize_ = config.jointHidden;
    net.tokenCount_ = config.vocabularySize + 1;
    net.durationCount_ = static_cast<std::int32_t>(config.durations.size());
    const std::int64_t joint = net.jointSize_;
    const std::int64_t width = net.tokenCount_ + net.durationCount_;
    // The output layer sits after ReLU and, when the model was trained with it, dropout.
    const bool withDropout = weights.find("joint.joint_net.2.weight").has_value();
    const std::string output = withDropout ? "joint.joint_net.2." : "joint.joint_net.1.";

    struct Entry {
        std::vector<float>* target;
        std::string name;
        std::vector<std::int64_t> shape;
    };
    const Entry entries[] = {
        {&net.encoderWeight_, "joint.enc.weight", {joint, net.encoderSize_}},
        {&net.encoderBias_, "joint.enc.bias", {joint}},
        {&net.decoderWeight_, "joint.pred.weight", {joint, net.decoderSize_}},
        {&net.decoderBias_, "joint.pred.bias", {joint}},
        {&net.outputWeight_, output + "weight", {width, joint}},
        {&net.outputBias_, output + "bias", {width}},
    };
    for (const auto& entry : entries) {
        auto tensor = loadFloatTensor(weights, entry.name, entry.shape);
        if (!tensor) {
            return Unexpected{tensor.error()};
        }
        *entry.target = std::move(*tensor);
    }
    net.lastEncoderFrame_.resize(static_cast<std::size_t>(net.encoderSize_));
    net.lastDecoderOutput_.resize(static_cast<std::size_t>(net.decoderSize_));
    net.encoderProjection_.resize(static_cast<std::size_t>(joint));
    net.decoderProjection_.resize(static_cast<std::size_t>(joint));
    net.hidden_.resize(static_cast<std::size_t>(joint));
    net.logits_.resize(static_cast<std::size_t>(width));
    return net;
}

void JointNetwork::project(std::span<const float> encoderFrame,
                           std::span<const float> decoderOutput) {
    const auto joint = static_cast<std::size_t>(jointSize_);
    if (!encoderCached_ || !sameValues(encoderFrame, lastEncoderFrame_)) {
        matrixVector(*team_, encoderWeight_.data(), joint, lastEncoderFrame_.size(),
                     encoderFrame.data(), encoderBias_.data(), encoderProjection_.data());
        std::copy_n(encoderFrame.begin(), lastEncoderFrame_.size(), lastEncoderFrame_.begin());
        encoderCached_ = true;
    }
    if (!decoderCached_ || !sameValues(decoderOutput, lastDecoderOutput_)) {
        matrixVector(*team_, decoderWeight_.data(), joint, lastDecoderOutput_.size(),
                     decoderOutput.data(), decoderBias_.data(), decoderProjection_.data());
        std::copy_n(decoderOutput.begin(), lastDecoderOutput_.size(), lastDecoderOutput_.begin());
        decoderCached_ = true;
    }
    for (std::size_t i = 0; i < joint; ++i) {
        hidden_[i] = std::max(encoderProjection_[i] + decoderProjection_[i], 0.0f);
    }
}

JointNetwork::Decision JointNetwork::decide(std::span<const float> encoderFrame,
                                            std::span<const float> decoderOutput) {
    project(encoderFrame, decoderOutput);
    matrixVector(*team_, outputWeight_.data(), logits_.size(), hidden_.size(), hidden_.data(),
                 outputBias_.data(), logits_.data());
    const auto tokens =
        std::span<const float>(logits_).first(static_cast<std::size_t>(tokenCount_));
    const auto durations =
        std::span<const float>(logits_).last(static_cast<std::size_t>(durationCount_));
    Decision decision;
    decision.token = argmax(tokens);
    // softmax(best) = 1 / sum(exp(l - best)): the largest term is 1, so nothing overflows.
    const float best = tokens[static_cast<std::size_t>(decision.token)];
    double total = 0.0;
    for (float logit : tokens) {
        total += std::exp(static_cast<double>(logit - best));
    }
    decision.probability = static_cast<float>(1.0 / total);
    decision.durationIndex = argmax(durations);
    return decision;
}

} // namespace quillo::ml
