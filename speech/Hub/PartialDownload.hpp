#pragma once

#include "speech/Hub/Repo.hpp"

#include <filesystem>

namespace quillo::speech::PartialDownload {

// Where a large checkpoint collects its bytes while it downloads: beside the repository folder
// (baseDirectory / (folderName + ".partial")), so that removing a damaged repository folder to
// fetch it again keeps what already arrived, and the next attempt, or the next run, asks the hub
// only for the rest. Removed once the checkpoint has been compiled.
std::filesystem::path folder(const std::filesystem::path& baseDirectory, Repo repo);

} // namespace quillo::speech::PartialDownload
