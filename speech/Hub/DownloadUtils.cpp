/*
 * Makes sure a repository's required compiled models are present and whole on disk, without
 * loading them. ensureModelsOnce creates the base directory, runs the model-set migration and
 * downloads when a required folder is missing. It then checks every required folder's header and
 * runs findModelSetDamage over the whole set. ensureModels retries once: directly after a download
 * error, after clearing the cache when damage is found, and not at all otherwise.
 */
#include "speech/Hub/DownloadUtils.hpp"

#include "ml/Compiled/CompiledModelHeader.hpp"
#include "speech/ModelSet/ModelNames.hpp"
#include "speech/ModelSet/ModelSetCheck.hpp"
#include "speech/ModelSet/ModelSetMigration.hpp"
#include "speech/System/AppLogger.hpp"
#include "speech/System/SystemInfo.hpp"

#include <chrono>
#include <cstdio>
#include <system_error>

namespace quillo::speech::DownloadUtils {

namespace {

const AppLogger& logger() {
    static const AppLogger instance("DownloadUtils");
    return instance;
}

std::string milliseconds(std::chrono::steady_clock::duration elapsed) {
    const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", ms);
    return text;
}

// Checks a compiled model folder before the runtime opens it.
Expected<void, ModelSetError> checkModelFolder(const std::filesystem::path& folder,
                                               const std::string& name) {
    // The error_code overloads keep filesystem failures from throwing; a failed query reads as
    // false and leads into the matching error.
    std::error_code error;
    if (!std::filesystem::exists(folder, error)) {
        return Unexpected{ModelSetError::fileNoSuchFile(folder, "Model file not found: " + name)};
    }
    if (!std::filesystem::is_directory(folder, error)) {
        return Unexpected{
            ModelSetError::fileReadCorruptFile(folder, "Model path is not a directory: " + name)};
    }
    // Either the current or the legacy header name is accepted; only when both are absent is the
    // folder reported as incomplete.
    if (!std::filesystem::exists(folder / ml::CompiledModelHeader::fileName, error) &&
        !std::filesystem::exists(folder / ml::CompiledModelHeader::legacyFileName, error)) {
        logger().error("No model header in " + folder.string());
        return Unexpected{ModelSetError::fileReadCorruptFile(
            folder, "the speech model's " + name + " in " + folder.parent_path().string() +
                        " is incomplete; download the model again from Settings")};
    }
    return {};
}

// One attempt: fetch the repository when a required model is missing, then check each one.
Expected<void, ModelSetError> ensureModelsOnce(Repo repo,
                                               const std::filesystem::path& baseDirectory,
                                               const std::optional<std::string>& variant) {
    std::error_code error;
    // An already existing base directory is not an error; only a real failure to create it ends
    // the attempt.
    std::filesystem::create_directories(baseDirectory, error);
    if (error) {
        return Unexpected{ModelSetError::fileSystem(baseDirectory, "Could not create the folder " +
                                                                       baseDirectory.string() +
                                                                       ": " + error.message())};
    }
    const auto repoFolder = baseDirectory / repoFolderName(repo);
    (void)migrateModelSet(repoFolder); // a failure leaves names the download then fills in
    // One required list drives the presence check, the header checks and the damage scan, so all
    // three judge the same set.
    const auto required = ModelNames::getRequiredModelNames(repo, variant);
    bool complete = true;
    for (const auto& name : required) {
        // The && short-circuits, so after the first missing folder the remaining exists calls are
        // skipped.
        complete = complete && std::filesystem::exists(repoFolder / name, error);
    }
    if (complete) {
        logger().info("Found " + repoFolderName(repo) + " locally, no download needed");
    } else {
        logger().info("Models not found in cache at " + repoFolder.string());
        if (auto fetched = downloadRepo(repo, baseDirectory, variant); !fetched) {
            // Wrapped as the download kind, which ensureModels retries without clearing the cache.
            return Unexpected{ModelSetError::download(fetched.error())};
        }
    }
    // Header checks run first, so a missing folder or header is reported for the named model
    // before the scan of the whole set.
    for (const auto& name : required) {
        if (auto checked = checkModelFolder(repoFolder / name, name); !checked) {
            return Unexpected{checked.error()};
        }
    }
    // The logged time covers only the damage scan, not the download or the header checks.
    const auto started = std::chrono::steady_clock::now();
    if (auto damage = findModelSetDamage(repoFolder, {required.begin(), required.end()})) {
        // The damage value is itself a ModelSetError and becomes this attempt's error.
        return Unexpected{std::move(*damage)};
    }
    logger().info("Checked " + repoFolderName(repo) + " in " +
                  milliseconds(std::chrono::steady_clock::now() - started) +
                  " ms :: " + SystemInfo::summary());
    return {};
}

} // namespace

Expected<void, ModelSetError> ensureModels(Repo repo, const std::filesystem::path& baseDirectory,
                                           std::optional<std::string> variant) {
    SystemInfo::logOnce(logger());
    auto first = ensureModelsOnce(repo, baseDirectory, variant);
    if (first) {
        return first;
    }
    logger().warning("First attempt failed: " + first.error().description());
    if (first.error().kind() == ModelSetError::Kind::download) {
        // A cut transfer or a busy hub: fetch once more, resuming what is already here.
        logger().info("Fetching again…");
        // A second fetch keeps files already on disk, so it only adds what the first one missed.
        return ensureModelsOnce(repo, baseDirectory, variant);
    }
    const auto required = ModelNames::getRequiredModelNames(repo, variant);
    // The folder is scanned again after a non-download failure; when no damage turns up, clearing
    // would only force a needless re-download.
    if (!findModelSetDamage(baseDirectory / repoFolderName(repo),
                            {required.begin(), required.end()})) {
        // The files are whole (a file could not be read): deleting gigabytes of good files
        // would not help, so the failure stands.
        return first;
    }
    logger().info("Deleting cache and re-downloading…");
    // The folder is cleared, then one final attempt runs and its result is returned as is.
    clearModelCache(repo, baseDirectory);
    return ensureModelsOnce(repo, baseDirectory, variant);
}

void clearModelCache(Repo repo, const std::filesystem::path& baseDirectory) {
    // Removal errors are discarded; a folder that stays behind is judged by whatever runs next.
    std::error_code ignored;
    std::filesystem::remove_all(baseDirectory / repoFolderName(repo), ignored);
}

} // namespace quillo::speech::DownloadUtils
