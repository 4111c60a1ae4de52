#pragma once

#include "base/Expected.hpp"
#include "speech/Hub/DownloadError.hpp"
#include "speech/Hub/Repo.hpp"
#include "speech/ModelSet/ModelSetError.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Getting model repositories onto disk and checking their compiled models. These calls block:
// run them on a worker thread, never on the application's main thread.
namespace quillo::speech::DownloadUtils {

// Fetches the repository's files from the model hub into baseDirectory / folderName, skipping
// files already there. On success every required model name of the repository exists there.
Expected<void, DownloadError> downloadRepo(Repo repo, const std::filesystem::path& baseDirectory,
                                           std::optional<std::string> variant);

// The bytes a download of the repository fetches, as the hub's listing gives them: the compiled
// set's files, or, where the hub holds no compiled set, the checkpoint it is compiled from.
Expected<std::uint64_t, DownloadError>
repoDownloadSize(Repo repo, std::optional<std::string> variant = std::nullopt);

// Makes sure the repository's required models are whole in baseDirectory / folderName,
// fetching the repository first when one is missing. If that attempt fails, one more is made
// only where it can help: a failed fetch is tried again (resuming), and a folder whose files are
// missing or damaged is removed and fetched anew. Any other failure (a file that cannot be
// read) is returned at once and the files are kept.
Expected<void, ModelSetError> ensureModels(Repo repo, const std::filesystem::path& baseDirectory,
                                           std::optional<std::string> variant = std::nullopt);

// Removes baseDirectory / folderName; a failure to remove is ignored.
void clearModelCache(Repo repo, const std::filesystem::path& baseDirectory);

} // namespace quillo::speech::DownloadUtils
