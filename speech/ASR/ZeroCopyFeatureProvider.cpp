/*
 * A feature provider over a name-to-array map; chain exposes one model's output under another name
 * so it can feed the next model with the same array reference.
 */
#include "speech/ASR/ZeroCopyFeatureProvider.hpp"

namespace quillo::speech {

std::vector<std::string> ZeroCopyFeatureProvider::featureNames() const {
    std::vector<std::string> names;
    for (const auto& [name, value] : features_) {
        // Names mapped to a null array are left out, matching featureValue's null for unknown
        // names.
        if (value) {
            names.push_back(name);
        }
    }
    return names;
}

ml::MultiArrayRef ZeroCopyFeatureProvider::featureValue(std::string_view name) const {
    auto found = features_.find(name);
    // The transparent std::less<> comparator lets a string_view be looked up without building a
    // string.
    return found == features_.end() ? nullptr : found->second;
}

std::shared_ptr<ZeroCopyFeatureProvider>
ZeroCopyFeatureProvider::chain(const ml::FeatureProvider& provider, std::string_view outputName,
                               std::string inputName) {
    auto value = provider.featureValue(outputName);
    if (!value) {
        return nullptr;
    }
    return std::make_shared<ZeroCopyFeatureProvider>(
        std::map<std::string, ml::MultiArrayRef, std::less<>>{{std::move(inputName), value}});
}

} // namespace quillo::speech
