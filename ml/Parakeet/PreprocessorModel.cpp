/*
 * Wraps the log-mel front end as a model with named inputs and outputs. create builds a
 * MelFrontEnd from the weight source and turns any exception it throws into an invalidModel error.
 * evaluate checks the valid sample count and sizes the mel output from the padded sample count. It
 * then lets computeSequence allocate both outputs and run the front end into them, with audio_ and
 * mel_ as workspaces kept across calls.
 */
#include "ml/Parakeet/PreprocessorModel.hpp"

#include "ml/Parakeet/MelFrontEnd.hpp"
#include "ml/Parakeet/SequenceModel.hpp"

#include <string>
#include <utility>

namespace quillo::ml {
namespace {

// The -1 extents vary per call: samples on the way in, frames on the way out. The band count comes
// from the config.
ModelDescription describe(const ParakeetConfig& config) {
    return ModelDescription{
        {{"audio_signal", DataType::Float32, {1, -1}}, {"audio_length", DataType::Int32, {1}}},
        {{"mel", DataType::Float32, {1, config.melBands, -1}},
         {"mel_length", DataType::Int32, {1}}},
    };
}

} // namespace

Expected<std::shared_ptr<Model>, MLError>
PreprocessorModel::create(std::shared_ptr<const WeightSource> weights,
                          const ModelConfiguration& configuration) {
    // Building the front end can throw on bad weights; that is reported as an invalid model, not
    // an escaping exception.
    try {
        auto frontEnd = std::make_unique<MelFrontEnd>(*weights);
        return std::shared_ptr<Model>(std::make_shared<PreprocessorModel>(
            std::move(weights), std::move(frontEnd), configuration));
    } catch (const std::exception& failure) {
        return Unexpected{MLError{MLError::Kind::invalidModel, failure.what()}};
    }
}

// Base classes are initialised before members, so weights->config() is read before weights is
// moved into weights_.
PreprocessorModel::PreprocessorModel(std::shared_ptr<const WeightSource> weights,
                                     std::unique_ptr<MelFrontEnd> frontEnd,
                                     const ModelConfiguration& configuration)
    : Model(describe(weights->config()), configuration), weights_(std::move(weights)),
      frontEnd_(std::move(frontEnd)) {}

// Defined here, where MelFrontEnd is a complete type, so the unique_ptr can delete it; the header
// only declares the class.
PreprocessorModel::~PreprocessorModel() = default;

Expected<void, MLError> PreprocessorModel::evaluate(const FeatureProvider& input,
                                                    Outputs& outputs) {
    const auto& signal = *input.featureValue("audio_signal");
    // N counts the padded samples; the valid length is checked against it.
    const auto samples = signal.shape()[1];
    auto length = validLength(input, "audio_length", samples, "audio_signal", "samples");
    if (!length) {
        return Unexpected{length.error()};
    }
    // Frames come from the whole padded signal, so the mel output is as wide as the input. Frames
    // beyond the valid length are left to the front end.
    const auto frames = frontEnd_->frameCount(static_cast<std::int32_t>(samples));
    return computeSequence(outputs, "mel", {1, frontEnd_->melBands(), frames}, "mel_length", mel_,
                           [&](std::span<float> mel) {
                               // compute's return value is the valid frame count, which
                               // computeSequence stores as mel_length.
                               return frontEnd_->compute(denseFloats(signal, audio_), *length, mel);
                           });
}

} // namespace quillo::ml
