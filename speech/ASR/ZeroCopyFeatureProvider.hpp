#pragma once

#include "ml/FeatureProvider.hpp"

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace quillo::speech {

// A light feature provider over a map from name to array, used to pass one model's output on
// as another model's input without copying: the arrays are shared, never duplicated.
class ZeroCopyFeatureProvider final : public ml::FeatureProvider {
public:
    explicit ZeroCopyFeatureProvider(std::map<std::string, ml::MultiArrayRef, std::less<>> features)
        : features_(std::move(features)) {}

    std::vector<std::string> featureNames() const override;
    ml::MultiArrayRef featureValue(std::string_view name) const override;

    // A provider exposing `provider`'s output `outputName` as `inputName`, or null when the
    // provider has no such output.
    static std::shared_ptr<ZeroCopyFeatureProvider>
    chain(const ml::FeatureProvider& provider, std::string_view outputName, std::string inputName);

private:
    std::map<std::string, ml::MultiArrayRef, std::less<>> features_;
};

} // namespace quillo::speech
