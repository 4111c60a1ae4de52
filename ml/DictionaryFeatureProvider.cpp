/*
 * Keeps features in a name-ordered map with a transparent comparator. As a result, featureNames
 * comes out sorted and featureValue can look up a string_view without building a string. Every
 * insertion goes through set, so a null array is never stored.
 */
#include "ml/DictionaryFeatureProvider.hpp"

#include <utility>

namespace quillo::ml {

// Each entry goes through set, so entries with null values are dropped. Values are moved out of
// the map, which is taken by value.
DictionaryFeatureProvider::DictionaryFeatureProvider(
    std::map<std::string, MultiArrayRef, std::less<>> features) {
    for (auto& [name, value] : features) {
        set(name, std::move(value));
    }
}

std::vector<std::string> DictionaryFeatureProvider::featureNames() const {
    std::vector<std::string> names;
    names.reserve(features_.size());
    for (const auto& entry : features_) {
        names.push_back(entry.first);
    }
    return names;
}

// A missing name gives a null reference, the same as an entry that was set to null.
MultiArrayRef DictionaryFeatureProvider::featureValue(std::string_view name) const {
    auto found = features_.find(name);
    return found == features_.end() ? nullptr : found->second;
}

// A null value removes any earlier entry under that name. Any other value replaces the existing
// entry or adds a new one.
void DictionaryFeatureProvider::set(std::string name, MultiArrayRef value) {
    if (value) {
        features_.insert_or_assign(std::move(name), std::move(value));
    } else {
        features_.erase(name);
    }
}

} // namespace quillo::ml
