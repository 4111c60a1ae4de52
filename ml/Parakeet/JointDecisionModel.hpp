#pragma once

#include "ml/Model.hpp"
#include "ml/Parakeet/JointNetwork.hpp"
#include "ml/WeightSource.hpp"

#include <memory>

namespace quillo::ml {

// The joint and its greedy decision as a model: "encoder_step" [1, encoder width, 1] f32 and
// "decoder_step" [1, decoder width, 1] f32 -> "token_id" [1, 1, 1] i32 (best token, blank
// included), "token_prob" [1, 1, 1] f32 (its softmax probability over the token logits) and
// "duration" [1, 1, 1] i32 (index of the best duration).
class JointDecisionModel final : public Model {
public:
    static Expected<std::shared_ptr<Model>, MLError>
    create(const WeightSource& weights, const ModelConfiguration& configuration);

    JointDecisionModel(JointNetwork network, const ModelConfiguration& configuration);

    // The network itself, for a loop that steps it with typed calls (see lockForDirectUse()).
    JointNetwork& network() noexcept { return network_; }

private:
    Expected<void, MLError> evaluate(const FeatureProvider& input, Outputs& outputs) override;

    JointNetwork network_;
    std::vector<float> encoderStep_, decoderStep_;
};

} // namespace quillo::ml
