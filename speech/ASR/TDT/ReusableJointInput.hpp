#pragma once

#include "ml/FeatureProvider.hpp"

namespace quillo::speech {

// The joint network's input for a whole decode: the two step arrays, rewritten in place before
// every joint prediction, so no provider is built per step.
class ReusableJointInput final : public ml::FeatureProvider {
public:
    ReusableJointInput(ml::MultiArrayRef encoderStep, ml::MultiArrayRef decoderStep)
        : encoderStep_(std::move(encoderStep)), decoderStep_(std::move(decoderStep)) {}

    std::vector<std::string> featureNames() const override {
        return {"decoder_step", "encoder_step"};
    }
    ml::MultiArrayRef featureValue(std::string_view name) const override {
        if (name == "encoder_step") {
            return encoderStep_;
        }
        if (name == "decoder_step") {
            return decoderStep_;
        }
        return nullptr;
    }

    const ml::MultiArrayRef& encoderStep() const { return encoderStep_; }
    const ml::MultiArrayRef& decoderStep() const { return decoderStep_; }

private:
    ml::MultiArrayRef encoderStep_;
    ml::MultiArrayRef decoderStep_;
};

} // namespace quillo::speech
