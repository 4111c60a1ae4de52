#pragma once

#include "ml/FeatureProvider.hpp"

#include <map>
#include <string>

namespace quillo::ml {

// A feature provider over a map from name to array. Entries with a null array are left out.
class DictionaryFeatureProvider final : public FeatureProvider {
public:
    DictionaryFeatureProvider() = default;
    explicit DictionaryFeatureProvider(std::map<std::string, MultiArrayRef, std::less<>> features);

    std::vector<std::string> featureNames() const override;
    MultiArrayRef featureValue(std::string_view name) const override;

    void set(std::string name, MultiArrayRef value);

private:
    std::map<std::string, MultiArrayRef, std::less<>> features_;
};

} // namespace quillo::ml
