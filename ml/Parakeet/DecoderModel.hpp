#pragma once

#include "ml/Model.hpp"
#include "ml/Parakeet/PredictionNetwork.hpp"
#include "ml/WeightSource.hpp"

#include <memory>

namespace quillo::ml {

// The prediction network as a model: "targets" [1, 1] i32 (the token fed), "target_length" [1]
// i32 (always 1), "h_in" and "c_in" [layers, 1, hidden] f32 -> "decoder" [1, hidden, 1] f32,
// "h_out" and "c_out" [layers, 1, hidden] f32. The state outputs may be backed by the very
// arrays passed as "h_in" and "c_in".
class DecoderModel final : public Model {
public:
    static Expected<std::shared_ptr<Model>, MLError>
    create(const WeightSource& weights, const ModelConfiguration& configuration);

    DecoderModel(PredictionNetwork network, const ModelConfiguration& configuration);

    // The network itself, for a loop that steps it with typed calls (see lockForDirectUse()).
    PredictionNetwork& network() noexcept { return network_; }

private:
    Expected<void, MLError> evaluate(const FeatureProvider& input, Outputs& outputs) override;

    PredictionNetwork network_;
    std::vector<float> hIn_, cIn_, hOut_, cOut_, output_;
};

} // namespace quillo::ml
