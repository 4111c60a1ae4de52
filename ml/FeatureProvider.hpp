#pragma once

#include "ml/MultiArray.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace quillo::ml {

// A set of named arrays: the inputs handed to a model, or the outputs a prediction returns.
class FeatureProvider {
public:
    virtual ~FeatureProvider() = default;

    // The names this provider answers, sorted.
    virtual std::vector<std::string> featureNames() const = 0;
    // The array under `name`, or null when there is none.
    virtual MultiArrayRef featureValue(std::string_view name) const = 0;
};

} // namespace quillo::ml
