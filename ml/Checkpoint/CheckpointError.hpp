#pragma once

#include <cstdint>
#include <string>

namespace quillo::ml {

// Why a NeMo checkpoint could not be read. `description` is the full text shown to the user;
// it names the member or tensor at fault.
struct CheckpointError {
    enum class Kind : std::uint8_t {
        Unreadable,        // the file cannot be opened, mapped or decompressed
        MalformedArchive,  // the outer tar (or its gzip wrapper) is broken or truncated
        MissingMember,     // a required member of the archive is absent
        MalformedConfig,   // the YAML configuration cannot be parsed
        WrongArchitecture, // the configuration or the weights describe another network
        MalformedWeights,  // the PyTorch zip or its tensor records are broken
        UnsafePickle, // the weight dictionary asks for something a weight dictionary never needs
        MalformedTokenizer, // the SentencePiece model cannot be read
    };

    Kind kind = Kind::Unreadable;
    std::string description;
};

} // namespace quillo::ml
