#pragma once

#include <string_view>

// The files of a compiled model set beside its four network folders (modelFolderName()).
namespace quillo::ml::ModelSetFiles {

// Token id → piece; the blank has no entry.
inline constexpr std::string_view vocabulary = "vocabulary.json";
// Each piece's SentencePiece type and score, by token id.
inline constexpr std::string_view pieces = "pieces.json";
// The checkpoint's SentencePiece model as it stands, for encoding text into tokens.
inline constexpr std::string_view tokenizer = "tokenizer.model";

// Their names in sets made before Quillo named its own files: such a set is renamed when the
// model store opens it, and a hub mirror of compiled sets still serves these names.
inline constexpr std::string_view legacyVocabulary = "parakeet_vocab.json";
inline constexpr std::string_view legacyPieces = "parakeet_pieces.json";
inline constexpr std::string_view legacyTokenizer = "parakeet_tokenizer.model";

} // namespace quillo::ml::ModelSetFiles
