#pragma once

#include <stdexcept>
#include <string>

namespace quillo::ml {

// A network could not be built from its weight source: a tensor is missing, has the wrong
// shape, or is stored in a data type the network cannot compute with. Thrown by the network
// constructors; the model loader turns it into its own error value.
class WeightError : public std::runtime_error {
public:
    explicit WeightError(const std::string& what) : std::runtime_error(what) {}
};

} // namespace quillo::ml
