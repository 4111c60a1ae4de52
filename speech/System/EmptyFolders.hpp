#pragma once

#include <filesystem>

namespace quillo::speech {

// Removes `folder` (when it exists), then each of its parents up to (not including) `stop`, for as
// long as they are empty: a download that failed before writing anything leaves no empty folders
// behind. Folders holding anything (a partial download kept for resuming) stay.
void removeEmptyFolders(std::filesystem::path folder, const std::filesystem::path& stop);

} // namespace quillo::speech
