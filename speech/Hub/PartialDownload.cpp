/*
 * Joins the base directory with the repository's local folder name plus ".partial".
 */
#include "speech/Hub/PartialDownload.hpp"

namespace quillo::speech::PartialDownload {

std::filesystem::path folder(const std::filesystem::path& baseDirectory, Repo repo) {
    return baseDirectory / (repoFolderName(repo) + ".partial");
}

} // namespace quillo::speech::PartialDownload
