#include "ml/ModelLoader.hpp"

// Compiled model folders are read by the compiled-format code; until it is part of the tree,
// loading reports that this build cannot open them.
#if __has_include("ml/Compiled/CompiledModel.hpp")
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
        return Unexpected{MLError{MLError::Kind::invalidModel, opened.error().description}};
    }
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
    return Unexpected{MLError{MLError::Kind::invalidModel,
                              "Model folder " + folder.string() + " holds an unknown network"}};
}

} // namespace quillo::ml

#else

namespace quillo::ml {

Expected<std::shared_ptr<Model>, MLError> loadModel(const std::filesystem::path& folder,
                                                    const ModelConfiguration&) {
    return Unexpected{
        MLError{MLError::Kind::invalidModel,
                "This build cannot open compiled model folders (" + folder.string() + ")"}};
}

} // namespace quillo::ml

#endif
