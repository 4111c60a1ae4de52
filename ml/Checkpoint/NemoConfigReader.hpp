#pragma once

#include "base/Expected.hpp"
#include "ml/Checkpoint/CheckpointError.hpp"
#include "ml/ParakeetConfig.hpp"

#include <string>
#include <string_view>

namespace quillo::ml {

// What Quillo takes from a checkpoint's "model_config.yaml".
struct NemoModelConfig {
    ParakeetConfig parakeet;
    std::string tokenizerMember; // archive member of the SentencePiece model; empty if not named
};

// Reads NeMo's OmegaConf dump of a Parakeet TDT model. A configuration that describes another
// network (another front end, encoder, decoder or decoding) is refused with WrongArchitecture,
// naming the key at fault; YAML that does not parse gives MalformedConfig.
Expected<NemoModelConfig, CheckpointError> readNemoModelConfig(std::string_view yaml);

} // namespace quillo::ml
