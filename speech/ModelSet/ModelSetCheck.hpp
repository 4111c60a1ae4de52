#pragma once

#include "speech/ModelSet/ModelSetError.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillo::speech {

// Looks for damage in a repository folder without loading anything: each named compiled model
// must be a folder whose header parses and whose weights file is as long as the header says.
// Answers the first problem found (`fileNoSuchFile` for a missing file, `fileReadCorruptFile` for
// a damaged one), or nothing when the files are whole. A file that exists but cannot be read
// (permissions, an I/O error) is not damage: it says nothing about the bytes, so nothing here
// would justify deleting them.
std::optional<ModelSetError> findModelSetDamage(const std::filesystem::path& repoFolder,
                                                const std::vector<std::string>& modelNames);

} // namespace quillo::speech
