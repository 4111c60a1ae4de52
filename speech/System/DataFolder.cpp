/*
 * Picks the lasting-data folder from the environment, falling back from XDG_DATA_HOME to HOME to
 * the working folder, and always appends "Quillo".
 */
#include "speech/System/DataFolder.hpp"

#include <cstdlib>
#include <system_error>

namespace quillo::speech {

std::filesystem::path dataFolder() {
    std::filesystem::path data;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') {
        data = xdg;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        data = std::filesystem::path(home) / ".local" / "share";
    } else {
        std::error_code error;
        // On failure current_path leaves an empty path, so the result is the relative "Quillo".
        data = std::filesystem::current_path(error);
    }
    return data / "Quillo";
}

} // namespace quillo::speech
