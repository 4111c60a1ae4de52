#pragma once

#include "ml/Model.hpp"
#include "ml/WeightSource.hpp"

#include <memory>
#include <vector>

namespace quillo::ml {

class MelFrontEnd;

// The log-mel front end as a model: "audio_signal" [1, N] f32 and "audio_length" [1] i32 (the
// samples that hold audio; the rest is padding) -> "mel" [1, mel bands, frames] f32 and
// "mel_length" [1] i32, named as the encoder takes them. Only frames inside the length are
// computed; the others are zero.
class PreprocessorModel final : public Model {
public:
    static Expected<std::shared_ptr<Model>, MLError>
    create(std::shared_ptr<const WeightSource> weights, const ModelConfiguration& configuration);

    PreprocessorModel(std::shared_ptr<const WeightSource> weights,
                      std::unique_ptr<MelFrontEnd> frontEnd,
                      const ModelConfiguration& configuration);
    ~PreprocessorModel() override;

private:
    Expected<void, MLError> evaluate(const FeatureProvider& input, Outputs& outputs) override;

    std::unique_ptr<MelFrontEnd> frontEnd_;
    std::vector<float> audio_, mel_;
};

} // namespace quillo::ml
