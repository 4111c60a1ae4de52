/*
 * Checks a prediction's inputs and output backings against the model description, then hands the
 * inputs to the subclass's evaluate() with an Outputs collector that supplies each output array.
 * predict() holds the model's mutex across the checks and the evaluation, and lockForDirectUse()
 * takes the same mutex, so a direct decoding loop and predictions never overlap. Outputs refers to
 * the description and options without owning them, so it lives only inside one predict() call; the
 * provider it returns holds the arrays made by make().
 */
#include "ml/Model.hpp"

#include <algorithm>
#include <utility>

namespace quillo::ml {
namespace {

// Rank must match exactly, and a negative expected extent accepts any size: expected {1, 80, -1}
// fits {1, 80, 312} but not {1, 80} or {1, 81, 312}.
bool fitsShape(const MultiArray& array, std::span<const std::int64_t> expected) {
    const auto& shape = array.shape();
    if (shape.size() != expected.size()) {
        return false;
    }
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (expected[i] >= 0 && shape[i] != expected[i]) {
            return false;
        }
    }
    return true;
}

// Linear scan by name, where the first match wins; the pointer stays valid only while the vector
// is neither changed nor destroyed.
const FeatureDescription* findFeature(const std::vector<FeatureDescription>& features,
                                      std::string_view name) {
    auto found = std::find_if(features.begin(), features.end(),
                              [&](const auto& feature) { return feature.name == name; });
    return found == features.end() ? nullptr : &*found;
}

} // namespace

Model::Model(ModelDescription description, ModelConfiguration configuration)
    : description_(std::move(description)), configuration_(configuration) {}

Expected<std::shared_ptr<FeatureProvider>, MLError>
Model::predict(const FeatureProvider& input, const PredictionOptions& options) {
    std::lock_guard lock(predicting_);
    // Inputs are checked before backings, and the first failure is returned unchanged; evaluate()
    // is reached only when both checks pass.
    if (auto checked = checkInputs(input); !checked) {
        return Unexpected{checked.error()};
    }
    if (auto checked = checkBackings(options); !checked) {
        return Unexpected{checked.error()};
    }
    Outputs outputs(description_, options);
    if (auto evaluated = evaluate(input, outputs); !evaluated) {
        return Unexpected{evaluated.error()};
    }
    return outputs.finish();
}

Expected<void, MLError> Model::checkInputs(const FeatureProvider& input) const {
    // Walks the description rather than the provider, so extra input features are ignored; it
    // stops at the first missing or mismatched feature.
    for (const auto& feature : description_.inputs) {
        auto value = input.featureValue(feature.name);
        if (!value) {
            return Unexpected{MLError{MLError::Kind::missingFeature,
                                      "Missing input feature '" + feature.name + "'"}};
        }
        if (value->dataType() != feature.type || !fitsShape(*value, feature.shape)) {
            return Unexpected{MLError{MLError::Kind::featureMismatch,
                                      "Input feature '" + feature.name + "' is " +
                                          std::string(dataTypeName(value->dataType())) + " " +
                                          value->shapeString() + ", expected " +
                                          std::string(dataTypeName(feature.type)) + " " +
                                          formatShape(feature.shape)}};
        }
    }
    return {};
}

Expected<void, MLError> Model::checkBackings(const PredictionOptions& options) const {
    // Every backing must name a declared output and be non-null; its flexible dimensions pass here
    // and are checked exactly against the real shape in Outputs::make.
    for (const auto& [name, array] : options.outputBackings) {
        const auto* feature = findFeature(description_.outputs, name);
        if (feature == nullptr) {
            return Unexpected{MLError{MLError::Kind::featureMismatch,
                                      "Output backing for '" + name + "', which is not an output"}};
        }
        if (!array || array->dataType() != feature->type || !fitsShape(*array, feature->shape)) {
            return Unexpected{MLError{MLError::Kind::featureMismatch,
                                      "Output backing for '" + name + "' is " +
                                          (array ? std::string(dataTypeName(array->dataType())) +
                                                       " " + array->shapeString()
                                                 : std::string("empty")) +
                                          ", expected " + std::string(dataTypeName(feature->type)) +
                                          " " + formatShape(feature->shape)}};
        }
    }
    return {};
}

Expected<MultiArrayRef, MLError> Model::Outputs::make(std::string_view name,
                                                      std::vector<std::int64_t> shape) {
    const auto* feature = findFeature(description_.outputs, name);
    // An output name that is not in the description gets a new Float32 array.
    const auto type = feature != nullptr ? feature->type : DataType::Float32;
    MultiArrayRef array;
    if (auto backing = options_.outputBackings.find(name);
        backing != options_.outputBackings.end()) {
        // Only the shape is compared here, because checkBackings already checked the backing's
        // type before evaluation began.
        if (!backing->second->hasShape(shape)) {
            return Unexpected{MLError{MLError::Kind::featureMismatch,
                                      "Output backing for '" + std::string(name) + "' is " +
                                          backing->second->shapeString() + ", the output is " +
                                          formatShape(shape)}};
        }
        array = backing->second;
    } else {
        auto created = MultiArray::create(std::move(shape), type);
        if (!created) {
            return Unexpected{created.error()};
        }
        array = std::move(*created);
    }
    provider_->set(std::string(name), array);
    return array;
}

} // namespace quillo::ml
