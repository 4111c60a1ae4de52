#pragma once

#include <cstdint>
#include <string>

namespace quillo::ml {

// Why a compiled model folder could not be opened. `description` is the full text shown to the
// user and names the file at fault.
struct CompiledModelError {
    enum class Kind : std::uint8_t {
        Missing,            // the folder, its "header.bin" or its weights file is absent
        Unreadable,         // a file exists but cannot be read or mapped
        WrongMagic,         // "header.bin" is not a Quillo compiled-model header
        UnsupportedVersion, // written by another version of the format
        Malformed,       // the header contradicts itself (sizes, offsets, types, hyperparameters)
        WeightsTooShort, // the weights file is shorter than the tensor table says
        WrongNetwork,    // the folder holds another network than the one asked for
    };

    Kind kind = Kind::Malformed;
    std::string description;
};

} // namespace quillo::ml
