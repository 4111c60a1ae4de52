#pragma once

#include "speech/Hub/Repo.hpp"

#include <optional>
#include <set>
#include <string>

namespace quillo::speech::ModelNames {

// The names of the speech model set's files.
struct ASR {
    static constexpr const char* preprocessor = "Preprocessor";
    static constexpr const char* encoder = "Encoder";
    static constexpr const char* decoder = "Decoder";
    static constexpr const char* joint = "JointDecision";
    static constexpr const char* preprocessorFile = "preprocessor";
    static constexpr const char* encoderFile = "encoder";
    static constexpr const char* decoderFile = "decoder";
    static constexpr const char* jointFile = "joint";
    static constexpr const char* vocabularyFile = "vocabulary.json";
    // The tokenizer's piece types and scores by token id, beside the vocabulary (optional).
    static constexpr const char* pieceTypesFile = "pieces.json";
    // The tokenizer's SentencePiece model, for encoding vocabulary terms (optional: a set
    // compiled without it transcribes but cannot boost words).
    static constexpr const char* tokenizerFile = "tokenizer.model";

    // The four compiled model folders (the vocabulary is not one of them).
    static std::set<std::string> requiredModels();
};

// The same files' names in sets made before Quillo named its own: a hub mirror of compiled sets
// still serves them, and the model store renames such a set when it opens it.
struct LegacyASR {
    static constexpr const char* preprocessorFile = "Preprocessor.mlmodelc";
    static constexpr const char* encoderFile = "Encoder.mlmodelc";
    static constexpr const char* decoderFile = "Decoder.mlmodelc";
    static constexpr const char* jointFile = "JointDecision.mlmodelc";
    static constexpr const char* vocabularyFile = "parakeet_vocab.json";
    static constexpr const char* pieceTypesFile = "parakeet_pieces.json";
    static constexpr const char* tokenizerFile = "parakeet_tokenizer.model";

    static std::set<std::string> requiredModels();
};

// The model names that must be present for the repository to count as downloaded. Only the
// speech sets are known; other repositories have none.
std::set<std::string> getRequiredModelNames(Repo repo, const std::optional<std::string>& variant);

} // namespace quillo::speech::ModelNames
