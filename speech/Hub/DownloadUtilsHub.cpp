// Fetching a model repository from the hub: list its tree, download the files the model set
// needs one by one into place, and, when the repository holds a NeMo checkpoint instead of a
// compiled set, download that checkpoint (resumably) and compile the set in place.
#include "ml/Compiled/ModelCompiler.hpp"
#include "speech/Hub/DownloadUtils.hpp"
#include "speech/Hub/HubSession.hpp"
#include "speech/Hub/ModelRegistry.hpp"
#include "speech/Hub/PartialDownload.hpp"
#include "speech/ModelSet/ModelNames.hpp"
#include "speech/ModelSet/ModelSetMigration.hpp"
#include "speech/System/AppLogger.hpp"
#include "speech/System/StringUtils.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <system_error>
#include <vector>

namespace quillo::speech::DownloadUtils {

namespace {

namespace fs = std::filesystem;

// A function-local static, built once on first use and shared by every call in this file.
const AppLogger& logger() {
    static const AppLogger instance("DownloadUtils");
    return instance;
}

// One tree entry chosen for download; size is empty when neither the entry nor its lfs object
// gives an unsigned size.
struct ListedFile {
    std::string path;
    std::optional<std::uint64_t> size; // as the listing gives it, when it does
};

// files holds entries the filter wants; checkpoints collects root-level ".nemo" files, and only
// when the filter has no subPath.
struct Listing {
    std::vector<ListedFile> files;
    std::vector<ListedFile> checkpoints; // root "*.nemo" files
};

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.starts_with(prefix);
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.ends_with(suffix);
}

// Which entries of the tree the model set needs.
struct TreeFilter {
    // Set for repositories whose model set lives in one folder of the tree; listing starts there
    // and local paths drop it.
    std::optional<std::string> subPath;
    // One entry per wanted model name, ending in a slash so that name "a" matches "a/x" but not
    // "ab/x".
    std::vector<std::string> prefixes;

    // True when the path lies inside any prefix.
    bool underPrefix(const std::string& path) const {
        return std::any_of(prefixes.begin(), prefixes.end(),
                           [&](const std::string& prefix) { return startsWith(path, prefix); });
    }
    // True for a directory that is an ancestor of some prefix; for example, with prefix "a/b/",
    // both "a" and "a/b" match.
    bool aboveAPrefix(const std::string& path) const {
        return std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& prefix) {
            return startsWith(prefix, path + "/");
        });
    }
    // With a subPath, that folder and everything beneath it are walked, along with directories on
    // the way to a prefix. Without one, an empty prefix list walks the whole tree; otherwise only
    // directories inside or above a prefix are walked.
    bool wantsDirectory(const std::string& path) const {
        if (subPath) {
            return path == *subPath || startsWith(path, *subPath + "/") || underPrefix(path) ||
                   aboveAPrefix(path);
        }
        return prefixes.empty() || underPrefix(path) || aboveAPrefix(path);
    }
    // With a subPath, only files under it that are JSON, lie under a prefix or end in ".model" are
    // taken. Without one, JSON and text files anywhere join the prefixed ones, and an empty prefix
    // list takes every file.
    bool wantsFile(const std::string& path) const {
        if (subPath) {
            return startsWith(path, *subPath + "/") &&
                   (endsWith(path, ".json") || underPrefix(path) || endsWith(path, ".model"));
        }
        return prefixes.empty() || underPrefix(path) || endsWith(path, ".json") ||
               endsWith(path, ".txt");
    }
};

std::optional<std::uint64_t> listedSize(const nlohmann::json& entry) {
    // The entry's own "size" is tried first, then the "size" inside its "lfs" object; the first
    // unsigned number wins.
    for (const auto* holder : {&entry, entry.contains("lfs") ? &entry["lfs"] : nullptr}) {
        if (holder != nullptr && holder->is_object() && holder->contains("size") &&
            (*holder)["size"].is_number_unsigned()) {
            return (*holder)["size"].get<std::uint64_t>();
        }
    }
    return std::nullopt;
}

// The entries of the repository's tree that hold the model set.
TreeFilter treeFilterFor(Repo repo, const std::optional<std::string>& variant) {
    TreeFilter filter;
    // These two repositories keep their set in a named folder of the tree; all others are read
    // from the root.
    if (repo == Repo::parakeetEou160) {
        filter.subPath = "160ms";
    } else if (repo == Repo::parakeetEou320) {
        filter.subPath = "320ms";
    }
    auto wanted = ModelNames::getRequiredModelNames(repo, variant);
    // A mirror of compiled sets serves the networks under their old names.
    if (!wanted.empty()) {
        // merge adds the legacy names not already wanted. An empty required list stays empty, so
        // the prefixes stay empty and the filter takes the whole tree.
        wanted.merge(ModelNames::LegacyASR::requiredModels());
    }
    for (const auto& name : wanted) {
        // For example, subPath "160ms" and name "x" give the prefix "160ms/x/"; without a subPath
        // it is just "x/".
        filter.prefixes.push_back((filter.subPath ? *filter.subPath + "/" : std::string()) + name +
                                  "/");
    }
    return filter;
}

Expected<void, DownloadError> listDirectory(const std::string& remotePath,
                                            const std::string& directory, const TreeFilter& filter,
                                            Listing& listing) {
    // The root is listed as "tree/main" and a folder as "tree/main/<directory>"; building the
    // address can fail and ends the listing.
    const auto url = ModelRegistry::apiModels(
        remotePath, directory.empty() ? "tree/main" : "tree/main/" + directory);
    if (!url) {
        return Unexpected{url.error()};
    }
    const auto response = HubSession::fetch(*url);
    if (!response) {
        return Unexpected{response.error()};
    }
    // 429 and 503 are reported as rate limiting, so callers can tell a busy hub from other
    // failures; other statuses go on to parsing.
    if (response->status == 429 || response->status == 503) {
        return Unexpected{DownloadError::rateLimited(static_cast<int>(response->status),
                                                     "Rate limited while listing files")};
    }
    nlohmann::json tree;
    try {
        // parse throws on malformed JSON; the parser's message becomes a systemFailure.
        tree = nlohmann::json::parse(response->body);
    } catch (const nlohmann::json::exception& error) {
        return Unexpected{DownloadError::systemFailure(error.what())};
    }
    // A body that is valid JSON but not an array counts as an empty directory, not an error.
    if (!tree.is_array()) {
        return {};
    }
    for (const auto& entry : tree) {
        // Entries without a string path and type are skipped instead of failing the listing.
        if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string() ||
            !entry.contains("type") || !entry["type"].is_string()) {
            continue;
        }
        const auto path = entry["path"].get<std::string>();
        const auto type = entry["type"].get<std::string>();
        if (type == "directory" && filter.wantsDirectory(path)) {
            // The walk goes depth-first, and the first failing nested listing ends it; entries
            // already appended stay in listing.
            if (auto nested = listDirectory(remotePath, path, filter, listing); !nested) {
                return nested;
            }
        } else if (type == "file" && filter.wantsFile(path)) {
            listing.files.push_back({path, listedSize(entry)});
        } else if (type == "file" && directory.empty() && !filter.subPath &&
                   endsWith(path, ".nemo")) {
            listing.checkpoints.push_back({path, listedSize(entry)});
        }
    }
    return {};
}

Expected<std::string, DownloadError> fileUrl(const std::string& remotePath,
                                             const std::string& path) {
    // The listed path is percent-encoded before the file address is resolved.
    auto url = ModelRegistry::resolveModel(remotePath, ModelRegistry::percentEncodePath(path));
    if (!url) {
        return Unexpected{url.error()};
    }
    return std::move(*url);
}

// The status of a file download, as the fetch reports it.
Expected<void, DownloadError> checkFileStatus(long status, const std::string& path) {
    // A zero status is reported as an invalid response instead of an HTTP failure.
    if (status == 0) {
        return Unexpected{DownloadError::invalidResponse()};
    }
    if (status == 429 || status == 503) {
        return Unexpected{DownloadError::rateLimited(static_cast<int>(status),
                                                     "Rate limited while downloading " + path)};
    }
    // Any other status outside 200 to 299 becomes downloadFailed with its code in the text; for
    // example, 404 gives "(HTTP error 404.)".
    if (status < 200 || status > 299) {
        return Unexpected{DownloadError::downloadFailed(
            path,
            "The operation couldn't be completed. (HTTP error " + std::to_string(status) + ".)")};
    }
    return {};
}

Expected<void, DownloadError> moveIntoPlace(const fs::path& from, const fs::path& to) {
    std::error_code error;
    // Anything already at the destination is removed first; if that fails, the rename below
    // reports it.
    if (fs::exists(to, error)) {
        fs::remove_all(to, error); // a failure to remove shows in the move below
    }
    fs::rename(from, to, error);
    if (error) {
        // On failure the source is removed, so no temporary file lingers beside the set.
        fs::remove(from, error);
        return Unexpected{DownloadError::systemFailure(
            "Could not move the download of " + to.string() + " into place: " + error.message())};
    }
    return {};
}

Expected<void, DownloadError> createFolder(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) {
        return Unexpected{DownloadError::systemFailure("Could not create " + folder.string() +
                                                       ": " + error.message())};
    }
    return {};
}

Expected<void, DownloadError> downloadFile(const std::string& remotePath,
                                           const std::string& listedPath,
                                           const fs::path& destination) {
    // Listed files can sit in nested folders, so the destination's parent is created first.
    if (auto made = createFolder(destination.parent_path()); !made) {
        return made;
    }
    const auto url = fileUrl(remotePath, listedPath);
    if (!url) {
        return Unexpected{url.error()};
    }
    // Hidden, so a measurement of the folder sees the file only once it is whole.
    const fs::path temporary = destination.parent_path() / ("." + randomUuidString() + ".download");
    // Each attempt writes under a fresh random name, so an interrupted file is never continued.
    // The temporary file is removed on every failure path before returning.
    const auto response = HubSession::fetchToFile(*url, temporary, false);
    std::error_code ignored;
    if (!response) {
        fs::remove(temporary, ignored);
        return Unexpected{response.error()};
    }
    // The status is judged after the transfer, so a body written for a failed request is discarded
    // with the temporary.
    if (auto status = checkFileStatus(response->status, listedPath); !status) {
        fs::remove(temporary, ignored);
        return status;
    }
    // Only a file that passed the status check reaches its real name.
    return moveIntoPlace(temporary, destination);
}

// Downloads the checkpoint into the partial folder, resuming what an earlier attempt left.
Expected<fs::path, DownloadError> downloadCheckpoint(const std::string& remotePath,
                                                     const ListedFile& checkpoint,
                                                     const fs::path& partialFolder) {
    // For example, "dir/model.nemo" becomes partialFolder/model.nemo when whole and
    // model.nemo.part while in progress.
    const fs::path whole = partialFolder / fs::path(checkpoint.path).filename();
    const fs::path part = fs::path(whole) += ".part";
    std::error_code error;
    // A whole checkpoint left by an earlier attempt is reused without fetching; compileCheckpoint
    // deletes it when it proves damaged.
    if (fs::exists(whole, error)) {
        return whole;
    }
    if (auto made = createFolder(partialFolder); !made) {
        return Unexpected{made.error()};
    }
    const auto url = fileUrl(remotePath, checkpoint.path);
    if (!url) {
        return Unexpected{url.error()};
    }
    // Used only for the log line; the fetch itself receives the .part path with true as its last
    // argument.
    const auto resumeFrom = fs::exists(part, error) ? fs::file_size(part, error) : 0;
    if (resumeFrom > 0) {
        logger().info("Resuming " + checkpoint.path + " at byte " + std::to_string(resumeFrom));
    }
    const auto response = HubSession::fetchToFile(*url, part, true);
    if (!response) {
        // The .part file is kept on failure, so the next attempt can pick up from it.
        return Unexpected{response.error()};
    }
    if (auto status = checkFileStatus(response->status, checkpoint.path); !status) {
        return Unexpected{status.error()};
    }
    const auto size = fs::file_size(part, error);
    // The size is checked only when the listing gave one. For example, with 1000 listed, a
    // 600-byte part fails and is kept for a later attempt, and a 1200-byte part is deleted.
    if (checkpoint.size && (error || size != *checkpoint.size)) {
        if (!error && size > *checkpoint.size) {
            fs::remove(part, error); // more than the whole file: nothing in it can be trusted
        }
        return Unexpected{DownloadError::downloadFailed(
            checkpoint.path, "the transfer ended after " + std::to_string(size) + " of " +
                                 std::to_string(*checkpoint.size) + " bytes")};
    }
    // Renaming to the whole name marks the checkpoint complete for the early return above.
    if (auto moved = moveIntoPlace(part, whole); !moved) {
        return Unexpected{moved.error()};
    }
    return whole;
}

Expected<void, DownloadError> compileCheckpoint(const std::string& listedPath,
                                                const fs::path& checkpoint,
                                                const fs::path& repositoryFolder) {
    const auto cpu = ml::cpuCapabilities();
    // The precision is picked from this CPU's capabilities and logged with its instruction-set
    // name.
    const auto precision = ml::preferredPrecision(cpu);
    logger().info("Compiling " + listedPath + " into " + repositoryFolder.string() + " at " +
                  std::string(ml::precisionName(precision)) + ", the fastest precision this CPU (" +
                  cpu.isaName + ") runs natively");
    const auto compiled = ml::ModelCompiler::compile(checkpoint, repositoryFolder, {}, precision);
    if (!compiled) {
        // Only checkpoint errors delete the downloaded file; after other compile failures it is
        // kept, so the next attempt skips the download.
        if (compiled.error().kind == ml::ModelCompilerError::Kind::Checkpoint) {
            std::error_code ignored;
            fs::remove(checkpoint, ignored); // damaged: the next attempt downloads it again
        }
        return Unexpected{DownloadError::downloadFailed(listedPath, compiled.error().description)};
    }
    std::error_code ignored;
    // On success the checkpoint's whole folder, the partial-download folder, is removed.
    fs::remove_all(checkpoint.parent_path(), ignored);
    return {};
}

// True when every name exists under the folder; an empty set counts as complete.
bool hasAll(const fs::path& folder, const std::set<std::string>& names) {
    std::error_code error;
    return std::all_of(names.begin(), names.end(),
                       [&](const std::string& name) { return fs::exists(folder / name, error); });
}

Expected<void, DownloadError> fetchListedFiles(const std::string& remotePath,
                                               const std::vector<ListedFile>& files,
                                               const std::optional<std::string>& subPath,
                                               const fs::path& repositoryFolder) {
    const auto count = files.size();
    for (std::size_t index = 0; index < count; ++index) {
        std::string local = files[index].path;
        if (subPath && startsWith(local, *subPath + "/")) {
            // A leading subPath is stripped; for example, "160ms/x/y" becomes "x/y" before
            // localSetPath maps it into the set's layout.
            local.erase(0, subPath->size() + 1);
        }
        const fs::path destination = repositoryFolder / localSetPath(local);
        std::error_code error;
        // Files already on disk are skipped, so a repeated fetch only downloads what is missing.
        if (!fs::exists(destination, error)) {
            if (auto fetched = downloadFile(remotePath, files[index].path, destination); !fetched) {
                return fetched;
            }
        }
        const auto position = index + 1;
        // Logs at every tenth file and at the last; for example, 23 files give lines at 10, 20 and
        // 23.
        if (position % 10 == 0 || position == count) {
            logger().info("Downloaded " + std::to_string(position) + "/" + std::to_string(count) +
                          " files");
        }
    }
    return {};
}

Expected<void, DownloadError> fetchRepository(Repo repo, const fs::path& baseDirectory,
                                              const std::optional<std::string>& variant) {
    const std::string folderName = repoFolderName(repo);
    const std::string remotePath = repoRemotePath(repo);
    logger().info("Downloading " + folderName + " from HuggingFace...");
    const fs::path repositoryFolder = baseDirectory / folderName;
    if (auto made = createFolder(repositoryFolder); !made) {
        return made;
    }

    const auto required = ModelNames::getRequiredModelNames(repo, variant);
    const TreeFilter filter = treeFilterFor(repo, variant);
    Listing listing;
    // The listing starts at the subPath when there is one, otherwise at the root.
    if (auto listed = listDirectory(remotePath, filter.subPath.value_or(""), filter, listing);
        !listed) {
        return listed;
    }
    logger().info("Found " + std::to_string(listing.files.size()) + " files to download");
    if (auto fetched =
            fetchListedFiles(remotePath, listing.files, filter.subPath, repositoryFolder);
        !fetched) {
        return fetched;
    }

    // The checkpoint is used only when the listed files did not supply every required model; only
    // the first listed checkpoint is downloaded.
    if (!hasAll(repositoryFolder, required) && !listing.checkpoints.empty()) {
        const auto& checkpoint = listing.checkpoints.front();
        const auto whole = downloadCheckpoint(remotePath, checkpoint,
                                              PartialDownload::folder(baseDirectory, repo));
        if (!whole) {
            return Unexpected{whole.error()};
        }
        if (auto compiled = compileCheckpoint(checkpoint.path, *whole, repositoryFolder);
            !compiled) {
            return compiled;
        }
    }

    // Files an earlier Quillo fetched under the old names join the set under the new ones.
    if (auto renamed = migrateModelSet(repositoryFolder); !renamed) {
        // A migration failure carries over only its description, as a systemFailure.
        return Unexpected{DownloadError::systemFailure(renamed.error().description())};
    }
    // The final check runs after migration; any required name still missing fails with
    // modelNotFound.
    for (const auto& name : required) {
        std::error_code error;
        if (!fs::exists(repositoryFolder / name, error)) {
            return Unexpected{DownloadError::modelNotFound(name)};
        }
    }
    logger().info("Downloaded all required models for " + folderName);
    return {};
}

} // namespace

Expected<std::uint64_t, DownloadError> repoDownloadSize(Repo repo,
                                                        std::optional<std::string> variant) {
    // The same filter and listing as fetchRepository, so the total follows what a download would
    // request.
    const TreeFilter filter = treeFilterFor(repo, variant);
    Listing listing;
    if (auto listed =
            listDirectory(repoRemotePath(repo), filter.subPath.value_or(""), filter, listing);
        !listed) {
        return Unexpected{listed.error()};
    }
    std::uint64_t total = 0;
    bool compiledSetListed = false;
    for (const auto& file : listing.files) {
        // Files without a listed size add zero.
        total += file.size.value_or(0);
        compiledSetListed = compiledSetListed || filter.underPrefix(file.path);
    }
    // The checkpoint counts only when no file under a model prefix was listed, so the compiled set
    // and its checkpoint are never both added.
    if (!compiledSetListed && !listing.checkpoints.empty()) {
        total += listing.checkpoints.front().size.value_or(0);
    }
    return total;
}

Expected<void, DownloadError> downloadRepo(Repo repo, const std::filesystem::path& baseDirectory,
                                           std::optional<std::string> variant) {
    const fs::path repositoryFolder = baseDirectory / repoFolderName(repo);
    std::error_code error;
    // Checked before the fetch, so only a folder this call created can be removed below.
    const bool existed = fs::exists(repositoryFolder, error);
    auto fetched = fetchRepository(repo, baseDirectory, variant);
    // is_empty sets error when it cannot read the folder, and !error limits removal to the case
    // where that check succeeded.
    if (!fetched && !existed && fs::is_empty(repositoryFolder, error) && !error) {
        // Nothing arrived: leave no empty folder that would read as an installed model.
        fs::remove(repositoryFolder, error);
    }
    return fetched;
}

} // namespace quillo::speech::DownloadUtils
