#pragma once

#include "base/Expected.hpp"
#include "ml/Checkpoint/CheckpointError.hpp"
#include "ml/Weights/DataType.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quillo::ml {

// One entry of a pickled PyTorch state dictionary: which storage record holds the tensor's
// elements and how the tensor views them.
struct PickledTensor {
    std::string name;
    DataType type = DataType::Float32;
    std::string storageKey;           // the record "data/<storageKey>" of the zip
    std::int64_t storageElements = 0; // as declared by the pickle
    std::int64_t storageOffset = 0;   // in elements
    std::vector<std::int64_t> shape;
    std::vector<std::int64_t> strides; // in elements
};

// Reads the pickle of a `torch.save(state_dict)` without executing anything: only the opcodes
// and the handful of globals a weight dictionary needs are understood (an OrderedDict, tensors
// rebuilt from typed storages). Any other global or opcode is refused with UnsafePickle; a
// broken stream with MalformedWeights.
Expected<std::vector<PickledTensor>, CheckpointError>
unpickleStateDict(std::span<const std::byte> pickle);

} // namespace quillo::ml
