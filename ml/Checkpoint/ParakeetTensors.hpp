#pragma once

#include "ml/Compiled/NetworkKind.hpp"
#include "ml/ParakeetConfig.hpp"
#include "ml/Weights/DataType.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace quillo::ml {

// A tensor a Parakeet TDT network needs, by its NeMo state-dictionary name and shape.
struct ParakeetTensor {
    std::string name;
    std::vector<std::int64_t> shape;
    NetworkKind network = NetworkKind::Encoder;
    DataType type = DataType::Float32;
};

// Every tensor the four networks read, for the given hyperparameters. `jointOutputIndex` is the
// index of the joint's output layer in NeMo's joint_net Sequential (2 with dropout, 1 without).
std::vector<ParakeetTensor> parakeetTensors(const ParakeetConfig& config, int jointOutputIndex);

} // namespace quillo::ml
