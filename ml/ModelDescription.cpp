/*
 * Lists a model's input and output feature names in the description's order.
 */
#include "ml/ModelDescription.hpp"

namespace quillo::ml {
namespace {

std::vector<std::string> namesOf(const std::vector<FeatureDescription>& features) {
    // Reserving first lets the copy loop append without reallocating.
    std::vector<std::string> names;
    names.reserve(features.size());
    for (const auto& feature : features) {
        names.push_back(feature.name);
    }
    return names;
}

} // namespace

std::vector<std::string> ModelDescription::inputNames() const {
    return namesOf(inputs);
}
std::vector<std::string> ModelDescription::outputNames() const {
    return namesOf(outputs);
}

} // namespace quillo::ml
