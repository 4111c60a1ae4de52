#pragma once

#include "base/Expected.hpp"
#include "speech/ModelSet/ModelSetError.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace quillo::speech {

// The folder under the data folder that held the model sets before Quillo named its own files.
inline constexpr const char* legacyModelsFolderName = "ai.models";

// Moves everything under dataFolder / "ai.models" (the sets, partial downloads) to
// dataFolder / `modelsFolderName`, a set's folder losing the hub's "-coreml"
// ("parakeet-tdt-0.6b-v3-coreml" → "parakeet-tdt-0.6b-v3"); the old folder goes once empty.
// An entry already moved (an earlier run stopped half-way) is skipped; an identical copy under
// both names loses the old one. Nothing is copied. A set, or the models folder, that cannot be
// brought to Quillo's own names (a name taken by an entry with different contents, a folder that
// cannot be written) is a notRenamed error; whatever was renamed stays renamed and the rest keeps
// its old name, so nothing is lost either way.
Expected<void, ModelSetError> migrateModelsFolder(const std::filesystem::path& dataFolder,
                                                  std::string_view modelsFolderName);

// Renames a set's network folders, their headers and its vocabulary files in place from the
// names sets had before ("Encoder.mlmodelc/coremldata.bin" → "encoder/header.bin",
// "parakeet_vocab.json" → "vocabulary.json"), whatever mix of old and new names it holds. One
// log line says what was renamed. Every entry is tried; the first failure is returned.
Expected<void, ModelSetError> migrateModelSet(const std::filesystem::path& setFolder);

// The local path of a file a hub mirror of compiled sets lists under the old names, relative to
// the set ("Encoder.mlmodelc/coremldata.bin" → "encoder/header.bin"); other paths are kept.
std::filesystem::path localSetPath(const std::filesystem::path& listedPath);

// Where a set's entry lies now: setFolder / name, or setFolder / legacyName when only that
// exists (a set whose renaming failed stays usable).
std::filesystem::path installedEntry(const std::filesystem::path& setFolder, std::string_view name,
                                     std::string_view legacyName);

} // namespace quillo::speech
