// TEMPORARY: stands in for the model-hub fetch until speech/DownloadUtilsHub.cpp lands; the
// lead deletes this file at merge. Without the fetch, a missing model simply fails the attempt.
#include "speech/DownloadUtils.hpp"
#include "speech/ModelNames.hpp"

namespace quillo::speech::DownloadUtils {

Expected<void, HuggingFaceDownloadError> downloadRepo(Repo repo,
                                                      const std::filesystem::path& baseDirectory,
                                                      std::optional<std::string> variant) {
    const auto folder = baseDirectory / repoFolderName(repo);
    for (const auto& name : ModelNames::getRequiredModelNames(repo, variant)) {
        if (!std::filesystem::exists(folder / name)) {
            return Unexpected{HuggingFaceDownloadError::modelNotFound(name)};
        }
    }
    return {};
}

} // namespace quillo::speech::DownloadUtils
