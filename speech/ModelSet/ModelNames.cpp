/*
 * Defines the folder lists for current and legacy sets, and checks at compile time that each name
 * matches the one the ml compiled-model layer uses. A name changed on one side alone therefore
 * fails the build.
 */
#include "speech/ModelSet/ModelNames.hpp"

#include "ml/Compiled/ModelSetFiles.hpp"
#include "ml/Compiled/NetworkKind.hpp"

#include <string_view>

namespace quillo::speech::ModelNames {

std::set<std::string> ASR::requiredModels() {
    return {preprocessorFile, encoderFile, decoderFile, jointFile};
}

// The same four folders under their legacy names; the vocabulary and the other side files are left
// out here too.
std::set<std::string> LegacyASR::requiredModels() {
    return {preprocessorFile, encoderFile, decoderFile, jointFile};
}

// The engine and the compiler must agree on every name.
using ml::NetworkKind;
// Network folder names, current names first and then legacy names, with one assertion per network
// kind.
static_assert(ml::modelFolderName(NetworkKind::Preprocessor) == ASR::preprocessorFile);
static_assert(ml::modelFolderName(NetworkKind::Encoder) == ASR::encoderFile);
static_assert(ml::modelFolderName(NetworkKind::Decoder) == ASR::decoderFile);
static_assert(ml::modelFolderName(NetworkKind::JointDecision) == ASR::jointFile);
static_assert(ml::legacyModelFolderName(NetworkKind::Preprocessor) == LegacyASR::preprocessorFile);
static_assert(ml::legacyModelFolderName(NetworkKind::Encoder) == LegacyASR::encoderFile);
static_assert(ml::legacyModelFolderName(NetworkKind::Decoder) == LegacyASR::decoderFile);
static_assert(ml::legacyModelFolderName(NetworkKind::JointDecision) == LegacyASR::jointFile);
// The side files too, in both namings: vocabulary, piece types and tokenizer.
static_assert(ml::ModelSetFiles::vocabulary == ASR::vocabularyFile);
static_assert(ml::ModelSetFiles::pieces == ASR::pieceTypesFile);
static_assert(ml::ModelSetFiles::tokenizer == ASR::tokenizerFile);
static_assert(ml::ModelSetFiles::legacyVocabulary == LegacyASR::vocabularyFile);
static_assert(ml::ModelSetFiles::legacyPieces == LegacyASR::pieceTypesFile);
static_assert(ml::ModelSetFiles::legacyTokenizer == LegacyASR::tokenizerFile);

// The variant is ignored because both Parakeet versions need the same four folders.
std::set<std::string> getRequiredModelNames(Repo repo, const std::optional<std::string>&) {
    switch (repo) {
    case Repo::parakeet:
    case Repo::parakeetV2:
        return ASR::requiredModels();
    default:
        return {};
    }
}

} // namespace quillo::speech::ModelNames
