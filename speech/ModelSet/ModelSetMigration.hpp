#pragma once

#include "base/Expected.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace quillo::speech {

// A set, or the models folder, that could not be brought to Quillo's own names: a name taken by
// an entry with different contents, or a folder that cannot be written. Whatever was renamed
// stays renamed and the rest keeps its old name; nothing is lost either way.
struct ModelSetMigrationError {
    std::filesystem::path folder; // the folder whose entry could not be renamed
    std::string description;      // names that folder and says why
};

// The folder under the data folder that held the model sets before Quillo named its own files.
inline constexpr const char* legacyModelsFolderName = "ai.models";

// Moves everything under dataFolder / "ai.models" (the sets, partial downloads) to
// dataFolder / `modelsFolderName`, a set's folder losing the hub's "-coreml"
// ("parakeet-tdt-0.6b-v3-coreml" → "parakeet-tdt-0.6b-v3"); the old folder goes once empty.
// An entry already moved (an earlier run stopped half-way) is skipped; an identical copy under
// both names loses the old one. Nothing is copied.
Expected<void, ModelSetMigrationError> migrateModelsFolder(const std::filesystem::path& dataFolder,
                                                           std::string_view modelsFolderName);

// Renames a set's network folders, their headers and its vocabulary files in place from the
// names sets had before ("Encoder.mlmodelc/coremldata.bin" → "encoder/header.bin",
// "parakeet_vocab.json" → "vocabulary.json"), whatever mix of old and new names it holds. One
// log line says what was renamed. Every entry is tried; the first failure is returned.
Expected<void, ModelSetMigrationError> migrateModelSet(const std::filesystem::path& setFolder);

// The local path of a file a hub mirror of compiled sets lists under the old names, relative to
// the set ("Encoder.mlmodelc/coremldata.bin" → "encoder/header.bin"); other paths are kept.
std::filesystem::path localSetPath(const std::filesystem::path& listedPath);

// Where a set's entry lies now: setFolder / name, or setFolder / legacyName when only that
// exists (a set whose renaming failed stays usable).
std::filesystem::path installedEntry(const std::filesystem::path& setFolder, std::string_view name,
                                     std::string_view legacyName);

} // namespace quillo::speech
