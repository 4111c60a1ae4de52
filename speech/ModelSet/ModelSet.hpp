#pragma once

#include "base/Expected.hpp"
#include "ml/Parakeet/ParakeetNetworks.hpp"
#include "ml/Precision.hpp"
#include "speech/Hub/Repo.hpp"
#include "speech/ModelSet/ModelSetError.hpp"
#include "speech/Tokenizer/PieceTable.hpp"
#include "speech/Tokenizer/SentencePieceEncoder.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace quillo::speech {

enum class AsrModelVersion { v2, v3 };

// The repository a model version comes from.
Repo repoFor(AsrModelVersion version);

// Token id -> sub-word piece, as read from the set's vocabulary file ("vocabulary" is the
// model's word; the user's own word list is the boosting's terms).
using TokenMap = std::map<int, std::string>;

// A loaded speech model set: the networks (shared: copies share them), the vocabulary with its
// piece types, the tokenizer and the version. ModelStore::load() opens one.
struct ModelSet {
    std::shared_ptr<ml::ParakeetNetworks> networks;
    TokenMap tokenMap;
    PieceTable pieces; // the vocabulary with its piece types; empty: typed by the pieces' shape
    // Encodes text into the model's tokens; null for a set compiled without its tokenizer.
    std::shared_ptr<const SentencePieceEncoder> tokenizer;
    AsrModelVersion version = AsrModelVersion::v3;
    std::optional<ml::Precision> precision; // what the encoder computes in, when known

    // Reads a vocabulary document: members whose name is not a decimal integer are skipped; a
    // top level that is not an object of strings gives an empty map. Throws on text that is not
    // JSON at all.
    static TokenMap parseTokenMap(const std::string& json);
};

} // namespace quillo::speech
