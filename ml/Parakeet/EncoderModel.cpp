/*
 * Wraps the Conformer encoder as a Model with named mel inputs and encoder outputs. create builds
 * the encoder from the shared weights and the configured thread count. The constructor passes a
 * description, built from the weights' config, to the base. evaluate checks the mel length against
 * the frame count, sizes the output from the encoder's frame arithmetic and runs the encoder into
 * it.
 */
#include "ml/Parakeet/EncoderModel.hpp"

#include "ml/Parakeet/ConformerEncoder.hpp"
#include "ml/Parakeet/SequenceModel.hpp"

#include <string>
#include <utility>

namespace quillo::ml {
namespace {

// The -1 on the last axis leaves the frame count free per call, while the band count and model
// width come from the config.
ModelDescription describe(const ParakeetConfig& config) {
    return ModelDescription{
        {{"mel", DataType::Float32, {1, config.melBands, -1}},
         {"mel_length", DataType::Int32, {1}}},
        {{"encoder", DataType::Float32, {1, config.modelDim, -1}},
         {"encoder_length", DataType::Int32, {1}}},
    };
}

} // namespace

Expected<std::shared_ptr<Model>, MLError>
EncoderModel::create(std::shared_ptr<const WeightSource> weights,
                     const ModelConfiguration& configuration) {
    // Building the encoder can throw while it reads the weights; any std::exception becomes an
    // invalidModel error instead of leaving create.
    try {
        auto encoder = std::make_unique<ConformerEncoder>(*weights, configuration.threadCount);
        return std::shared_ptr<Model>(
            std::make_shared<EncoderModel>(std::move(weights), std::move(encoder), configuration));
    } catch (const std::exception& failure) {
        return Unexpected{MLError{MLError::Kind::invalidModel, failure.what()}};
    }
}

// The base is constructed first, so describe reads the config through weights before weights_
// takes it by move.
EncoderModel::EncoderModel(std::shared_ptr<const WeightSource> weights,
                           std::unique_ptr<ConformerEncoder> encoder,
                           const ModelConfiguration& configuration)
    : Model(describe(weights->config()), configuration), weights_(std::move(weights)),
      encoder_(std::move(encoder)) {}

EncoderModel::~EncoderModel() = default;

Expected<void, MLError> EncoderModel::evaluate(const FeatureProvider& input, Outputs& outputs) {
    const auto& mel = *input.featureValue("mel");
    // Frames are the third axis of "mel".
    const auto frames = mel.shape()[2];
    // An invalid or out-of-range "mel_length" returns its error before the encoder runs.
    auto length = validLength(input, "mel_length", frames, "mel", "frames");
    if (!length) {
        return Unexpected{length.error()};
    }
    const auto melFrames = static_cast<std::int32_t>(frames);
    // The output's time axis comes from outputFrames of the full mel frame count, not the valid
    // length, and mel_ and encoded_ are member buffers handed in on each call.
    return computeSequence(
        outputs, "encoder", {1, encoder_->modelDim(), encoder_->outputFrames(melFrames)},
        "encoder_length", encoded_, [&](std::span<float> encoded) {
            return encoder_->encode(denseFloats(mel, mel_), melFrames, *length, encoded);
        });
}

} // namespace quillo::ml
