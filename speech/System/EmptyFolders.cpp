/*
 * Walks upward from a folder, deleting each empty directory until it reaches the stop folder, a
 * root, or something it cannot remove.
 */
#include "speech/System/EmptyFolders.hpp"

namespace quillo::speech {

void removeEmptyFolders(std::filesystem::path folder, const std::filesystem::path& stop) {
    namespace fs = std::filesystem;
    // A root such as "/" has no relative part, so the walk ends there even when stop is not an
    // ancestor.
    for (; folder != stop && folder.has_relative_path(); folder = folder.parent_path()) {
        std::error_code error;
        if (!fs::exists(folder, error)) {
            continue; // never made: its parent may still be empty
        }
        if (!fs::is_directory(folder, error) || !fs::is_empty(folder, error) || error ||
            !fs::remove(folder, error)) {
            return;
        }
    }
}

} // namespace quillo::speech
