#pragma once

// Model sets as Quillo installed them before it named its own files, made from a compiled set.

#include "ml/Compiled/CompiledModelHeader.hpp"
#include "ml/Compiled/ModelSetFiles.hpp"
#include "ml/Compiled/NetworkKind.hpp"

#include <filesystem>

namespace quillo::test {

// Gives the set's network folders, their headers and its files beside them their old names, in
// place. Each can be left out to make a mixed set.
struct LegacyNames {
    bool networks = true;
    bool headers = true;
    bool files = true;
};

inline void renameToLegacyNames(const std::filesystem::path& set, LegacyNames which = {}) {
    namespace fs = std::filesystem;
    for (const auto kind : ml::allNetworkKinds) {
        const auto folder = set / ml::modelFolderName(kind);
        if (which.headers) {
            fs::rename(folder / ml::CompiledModelHeader::fileName,
                       folder / ml::CompiledModelHeader::legacyFileName);
        }
        if (which.networks) {
            fs::rename(folder, set / ml::legacyModelFolderName(kind));
        }
    }
    if (which.files) {
        fs::rename(set / ml::ModelSetFiles::vocabulary, set / ml::ModelSetFiles::legacyVocabulary);
        fs::rename(set / ml::ModelSetFiles::pieces, set / ml::ModelSetFiles::legacyPieces);
        fs::rename(set / ml::ModelSetFiles::tokenizer, set / ml::ModelSetFiles::legacyTokenizer);
    }
}

} // namespace quillo::test
