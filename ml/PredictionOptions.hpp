#pragma once

#include "ml/MultiArray.hpp"

#include <map>
#include <string>

namespace quillo::ml {

// Options of one prediction. An output backing is an array the caller provides for an output
// name: the prediction writes that output into it (it must have the output's shape and type)
// and returns the same array, so a decoder can keep its state in place step after step.
struct PredictionOptions {
    std::map<std::string, MultiArrayRef, std::less<>> outputBackings;
};

} // namespace quillo::ml
