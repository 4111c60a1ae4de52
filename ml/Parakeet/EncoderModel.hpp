#pragma once

#include "ml/Model.hpp"
#include "ml/WeightSource.hpp"

#include <memory>
#include <vector>

namespace quillo::ml {

class ConformerEncoder;

// The FastConformer encoder as a model: "mel" [1, mel bands, frames] f32 and "mel_length" [1]
// i32 -> "encoder" [1, model width, encoder frames] f32 and "encoder_length" [1] i32. Frames
// past the valid length cost nothing and come out as zeros. The encoder reads the weights a
// compiled set packed for this CPU in place from the mapped weights file (keeping the mapping
// alive itself) and holds its own copy of the rest, so resident memory holds them once.
class EncoderModel final : public Model {
public:
    static Expected<std::shared_ptr<Model>, MLError>
    create(std::shared_ptr<const WeightSource> weights, const ModelConfiguration& configuration);

    EncoderModel(std::shared_ptr<const WeightSource> weights,
                 std::unique_ptr<ConformerEncoder> encoder,
                 const ModelConfiguration& configuration);
    ~EncoderModel() override;

private:
    Expected<void, MLError> evaluate(const FeatureProvider& input, Outputs& outputs) override;

    std::unique_ptr<ConformerEncoder> encoder_;
    std::vector<float> mel_, encoded_;
};

} // namespace quillo::ml
