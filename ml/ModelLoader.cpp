/*
 * Opens a compiled model folder and builds the model object that matches the network kind recorded
 * in it.
 */
#include "ml/ModelLoader.hpp"

#include "ml/Compiled/CompiledModel.hpp"
#include "ml/Parakeet/DecoderModel.hpp"
#include "ml/Parakeet/EncoderModel.hpp"
#include "ml/Parakeet/JointDecisionModel.hpp"
#include "ml/Parakeet/PreprocessorModel.hpp"

namespace quillo::ml {

Expected<std::shared_ptr<Model>, MLError> loadModel(const std::filesystem::path& folder,
                                                    const ModelConfiguration& configuration) {
    auto opened = CompiledModel::open(folder);
    if (!opened) {
        // Open failures become invalidModel errors that keep only the description.
        return Unexpected{MLError{MLError::Kind::invalidModel, opened.error().description}};
    }
    // Preprocessor and encoder models receive shared ownership of the weights; decoder and
    // joint-decision models receive a reference, and this function's pointer is released when it
    // returns.
    auto weights = std::make_shared<const CompiledModel>(std::move(*opened));
    switch (weights->kind()) {
    case NetworkKind::Preprocessor:
        return PreprocessorModel::create(weights, configuration);
    case NetworkKind::Encoder:
        return EncoderModel::create(weights, configuration);
    case NetworkKind::Decoder:
        return DecoderModel::create(*weights, configuration);
    case NetworkKind::JointDecision:
        return JointDecisionModel::create(*weights, configuration);
    }
    // Reached only for a kind value outside the four cases.
    return Unexpected{MLError{MLError::Kind::invalidModel,
                              "Model folder " + folder.string() + " holds an unknown network"}};
}

} // namespace quillo::ml
