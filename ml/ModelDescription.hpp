#pragma once

#include "ml/DataType.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace quillo::ml {

// One input or output of a model: its name, element type and shape. A dimension of -1 is
// flexible (the mel frame count, the encoder frame count).
struct FeatureDescription {
    std::string name;
    DataType type = DataType::Float32;
    std::vector<std::int64_t> shape;
};

// What a model takes and gives, in the model's own order.
struct ModelDescription {
    std::vector<FeatureDescription> inputs;
    std::vector<FeatureDescription> outputs;

    std::vector<std::string> inputNames() const;
    std::vector<std::string> outputNames() const;
};

} // namespace quillo::ml
