/*
 * Loads a repository's compiled models into a map keyed by model name, downloading the repository
 * first when any required model folder is missing. loadModels makes one attempt through
 * loadModelsOnce and, if it fails, decides whether a second attempt can help. A download failure
 * is simply retried. Damage found by findModelSetDamage clears the repository folder before the
 * retry. Any other failure is returned unchanged. Each attempt creates the base directory, runs
 * the model-set migration, checks the required names, then validates every requested folder with
 * checkModelFolder before ml::loadModel opens it.
 */
#include "speech/DownloadUtils.hpp"

#include "ml/Compiled/CompiledModelHeader.hpp"
#include "ml/ModelLoader.hpp"
#include "speech/ModelNames.hpp"
#include "speech/ModelSetCheck.hpp"
#include "speech/ModelSetMigration.hpp"
#include "speech/Shared/AppLogger.hpp"
#include "speech/Shared/SystemInfo.hpp"

#include <chrono>
#include <cstdio>
#include <system_error>

namespace quillo::speech::DownloadUtils {

namespace {

// A function-local static, so the logger is built once on first use and shared by every call in
// this file.
const AppLogger& logger() {
    static const AppLogger instance("DownloadUtils");
    return instance;
}

// Converts the duration to fractional milliseconds and prints two decimals; for example, 1234567
// microseconds becomes "1234.57".
std::string milliseconds(std::chrono::steady_clock::duration elapsed) {
    const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", ms);
    return text;
}

// Checks a compiled model folder before the runtime opens it.
Expected<void, ModelLoadError> checkModelFolder(const std::filesystem::path& folder,
                                                const std::string& name) {
    // The error_code overloads keep filesystem failures from throwing; a failed query reads as
    // false and leads into the matching error below.
    std::error_code error;
    if (!std::filesystem::exists(folder, error)) {
        return Unexpected{ModelLoadError::fileNoSuchFile(folder, "Model file not found: " + name)};
    }
    if (!std::filesystem::is_directory(folder, error)) {
        return Unexpected{
            ModelLoadError::fileReadCorruptFile(folder, "Model path is not a directory: " + name)};
    }
    // The folder passes when either the current or the legacy header file name exists; only when
    // both are absent is it reported as corrupt, with a message naming the parent repository
    // folder.
    if (!std::filesystem::exists(folder / ml::CompiledModelHeader::fileName, error) &&
        !std::filesystem::exists(folder / ml::CompiledModelHeader::legacyFileName, error)) {
        logger().error("No model header in " + folder.string());
        return Unexpected{ModelLoadError::fileReadCorruptFile(
            folder, "the speech model's " + name + " in " + folder.parent_path().string() +
                        " is incomplete; download the model again from Settings")};
    }
    return {};
}

// One attempt: fetch the repository when a required model is missing, then load each file.
Expected<ModelMap, ModelLoadError> loadModelsOnce(Repo repo,
                                                  const std::vector<std::string>& modelNames,
                                                  const std::filesystem::path& baseDirectory,
                                                  ml::ComputeUnits computeUnits,
                                                  const std::optional<std::string>& variant) {
    std::error_code error;
    // create_directories reports no error for a folder that already exists, so only a real failure
    // to create it stops the attempt.
    std::filesystem::create_directories(baseDirectory, error);
    if (error) {
        return Unexpected{ModelLoadError::fileSystem(baseDirectory, "Could not create the folder " +
                                                                        baseDirectory.string() +
                                                                        ": " + error.message())};
    }
    const auto repoFolder = baseDirectory / repoFolderName(repo);
    (void)migrateModelSet(repoFolder); // a failure leaves names the download then fills in
    bool complete = true;
    // Only the required names decide whether to download, while the folders loaded below come from
    // modelNames. The && short-circuits, so once one folder is missing the remaining exists calls
    // are skipped.
    for (const auto& name : ModelNames::getRequiredModelNames(repo, variant)) {
        complete = complete && std::filesystem::exists(repoFolder / name, error);
    }
    if (complete) {
        logger().info("Found " + repoFolderName(repo) + " locally, no download needed");
    } else {
        logger().info("Models not found in cache at " + repoFolder.string());
        // The fetch error is wrapped as the download kind, which loadModels uses to choose a plain
        // retry over clearing the cache.
        if (auto fetched = downloadRepo(repo, baseDirectory, variant); !fetched) {
            return Unexpected{ModelLoadError::download(fetched.error())};
        }
    }

    // One configuration is shared by every model loaded in this attempt.
    ml::ModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    ModelMap models;
    for (const auto& name : modelNames) {
        const auto folder = repoFolder / name;
        // Checked before loading, so a missing or header-less folder reports a file error instead
        // of whatever the runtime would return for it.
        if (auto checked = checkModelFolder(folder, name); !checked) {
            return Unexpected{checked.error()};
        }
        // The timing covers only ml::loadModel for this one model.
        const auto started = std::chrono::steady_clock::now();
        auto model = ml::loadModel(folder, configuration);
        if (!model) {
            return Unexpected{ModelLoadError::model(model.error())};
        }
        // If modelNames lists a name twice, the second load still runs, but emplace keeps the
        // first entry.
        models.emplace(name, std::move(*model));
        logger().info("Compiled model " + name + " in " +
                      milliseconds(std::chrono::steady_clock::now() - started) +
                      " ms :: " + SystemInfo::summary());
    }
    // An empty modelNames yields an empty map once the download step has run.
    return models;
}

} // namespace

Expected<ModelMap, ModelLoadError> loadModels(Repo repo, const std::vector<std::string>& modelNames,
                                              const std::filesystem::path& baseDirectory,
                                              ml::ComputeUnits computeUnits,
                                              std::optional<std::string> variant) {
    SystemInfo::logOnce(logger());
    auto first = loadModelsOnce(repo, modelNames, baseDirectory, computeUnits, variant);
    if (first) {
        return first;
    }
    logger().warning("First load failed: " + first.error().description());
    const auto repoFolder = baseDirectory / repoFolderName(repo);
    const auto required = ModelNames::getRequiredModelNames(repo, variant);
    // Download failures are retried without clearing anything, so files already on disk are kept
    // and the second fetch only adds what is missing.
    if (first.error().kind() == ModelLoadError::Kind::download) {
        // A cut transfer or a busy hub: fetch once more, resuming what is already here.
        logger().info("Fetching again…");
        return loadModelsOnce(repo, modelNames, baseDirectory, computeUnits, variant);
    }
    // A value from findModelSetDamage means required files are missing or damaged; with none, the
    // set on disk is treated as whole.
    if (!findModelSetDamage(repoFolder, {required.begin(), required.end()})) {
        // The files are whole (the runtime ran out of memory, a file could not be read):
        // deleting gigabytes of good files would not help, so the failure stands.
        return first;
    }
    logger().info("Deleting cache and re-downloading…");
    // The last path wipes the repository folder and makes one full new attempt; every branch makes
    // at most one retry and returns its result as is.
    clearModelCache(repo, baseDirectory);
    return loadModelsOnce(repo, modelNames, baseDirectory, computeUnits, variant);
}

void clearModelCache(Repo repo, const std::filesystem::path& baseDirectory) {
    // Removal errors are discarded, so a folder that cannot be removed leaves the following
    // attempt to fail on its own.
    std::error_code ignored;
    std::filesystem::remove_all(baseDirectory / repoFolderName(repo), ignored);
}

} // namespace quillo::speech::DownloadUtils
