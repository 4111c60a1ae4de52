/*
 * Moves model sets stored under old names to Quillo's own names, in place on disk. A Renamer works
 * through fixed pairs of legacy and current names within one folder. It renames an entry whose new
 * name is free, deletes the old entry when both names exist with identical bytes, and records the
 * first failure while carrying on with the rest. migrateModelsFolder moves each entry of the old
 * models folder into the new one, and migrateModelSet renames the networks, their headers and the
 * side files of one set. Each folder's changes are logged in one line. localSetPath maps a listed
 * path from old names to local ones, and installedEntry picks whichever name an entry is present
 * under.
 */
#include "speech/ModelSet/ModelSetMigration.hpp"

#include "ml/Compiled/CompiledModelHeader.hpp"
#include "speech/ModelSet/ModelNames.hpp"
#include "speech/System/AppLogger.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <optional>
#include <system_error>
#include <vector>

namespace quillo::speech {

namespace {

namespace fs = std::filesystem;

// A function-local static, so the logger is built on first use and shared by every call.
const AppLogger& logger() {
    static const AppLogger instance("ModelStore");
    return instance;
}

struct EntryName {
    std::string_view legacy;
    std::string_view current;
};

// Each network folder's legacy and current name. migrateModelSet renames in this order, and
// localSetPath matches a path's first part against these pairs.
constexpr std::array<EntryName, 4> networkNames{{
    {ModelNames::LegacyASR::preprocessorFile, ModelNames::ASR::preprocessorFile},
    {ModelNames::LegacyASR::encoderFile, ModelNames::ASR::encoderFile},
    {ModelNames::LegacyASR::decoderFile, ModelNames::ASR::decoderFile},
    {ModelNames::LegacyASR::jointFile, ModelNames::ASR::jointFile},
}};
// The vocabulary last: with it in place under its new name, the rest already is.
constexpr std::array<EntryName, 3> fileNames{{
    {ModelNames::LegacyASR::pieceTypesFile, ModelNames::ASR::pieceTypesFile},
    {ModelNames::LegacyASR::tokenizerFile, ModelNames::ASR::tokenizerFile},
    {ModelNames::LegacyASR::vocabularyFile, ModelNames::ASR::vocabularyFile},
}};
// The compiled header file's names, renamed inside each network folder rather than at a set's top
// level.
constexpr EntryName headerName{ml::CompiledModelHeader::legacyFileName,
                               ml::CompiledModelHeader::fileName};

// Looks at the entry itself rather than a link's target, so a link counts as present even when it
// points nowhere. A failure to look counts as absent.
bool present(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

// Compares sizes first, then reads both files in 1 MiB blocks. Two 3 MiB files take three full
// reads and then a zero-byte read that leaves both streams at eof, which gives true. Empty files
// are equal at once, and any size error gives false.
bool sameFileContent(const fs::path& a, const fs::path& b) {
    std::error_code error;
    const auto size = fs::file_size(a, error);
    if (error || fs::file_size(b, error) != size || error) {
        return false;
    }
    std::ifstream first(a, std::ios::binary);
    std::ifstream second(b, std::ios::binary);
    std::vector<char> left(1 << 20);
    std::vector<char> right(left.size());
    while (first && second) {
        first.read(left.data(), static_cast<std::streamsize>(left.size()));
        second.read(right.data(), static_cast<std::streamsize>(right.size()));
        if (first.gcount() != second.gcount() ||
            !std::equal(left.begin(), left.begin() + first.gcount(), right.begin())) {
            return false;
        }
    }
    return first.eof() && second.eof();
}

// The regular files under a folder by their relative names, or nothing when it cannot be read
// or holds anything else.
std::optional<std::vector<fs::path>> filesUnder(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        // Directories are walked into but not listed, and any entry that is neither a regular file
        // nor a directory makes the whole listing nothing.
        if (it->is_regular_file(error)) {
            files.push_back(fs::relative(it->path(), folder, error));
        } else if (!it->is_directory(error)) {
            return std::nullopt;
        }
    }
    if (error) {
        return std::nullopt;
    }
    // Sorted so that two listings compare equal whatever order the iterator yields.
    std::sort(files.begin(), files.end());
    return files;
}

// Whether two entries hold the same bytes under the same names, so one of them may go.
bool sameContent(const fs::path& a, const fs::path& b) {
    std::error_code error;
    // A file compared with a folder, or any entry that is missing, never counts as the same
    // content.
    if (fs::is_regular_file(a, error) && fs::is_regular_file(b, error)) {
        return sameFileContent(a, b);
    }
    if (!fs::is_directory(a, error) || !fs::is_directory(b, error)) {
        return false;
    }
    const auto left = filesUnder(a);
    const auto right = filesUnder(b);
    // The sorted relative names must match first, then every file pair byte for byte. An
    // unreadable tree gives false.
    return left && right && *left == *right &&
           std::all_of(left->begin(), left->end(),
                       [&](const fs::path& file) { return sameFileContent(a / file, b / file); });
}

// Renames entries of one folder from their old names, keeping going past a failure and
// remembering the first.
class Renamer {
public:
    // Descriptions of successful renames are appended to the caller's vector, which is held by
    // reference, so it must outlive the Renamer.
    explicit Renamer(std::vector<std::string>& renamed) : renamed_(renamed) {}

    // folder / legacy becomes folder / current; when both exist, an identical old one goes.
    void rename(const fs::path& folder, std::string_view legacy, std::string_view current) {
        const auto from = folder / legacy;
        const auto to = folder / current;
        // Nothing under the old name means nothing to do, and it is not a failure.
        if (!present(from)) {
            return;
        }
        std::error_code error;
        if (!present(to)) {
            fs::rename(from, to, error);
            if (error) {
                fail(folder, "cannot rename " + std::string(legacy) + " to " +
                                 std::string(current) + " in " + folder.string() + ": " +
                                 error.message());
                return;
            }
            renamed_.push_back(describe(folder, legacy, current));
            return;
        }
        // Both names present with different contents: both are kept, and the failure text asks the
        // user to choose.
        if (!sameContent(from, to)) {
            fail(folder, folder.string() + " holds both " + std::string(legacy) + " and " +
                             std::string(current) + " with different contents; remove the one " +
                             "that should not be kept");
            return;
        }
        // Identical contents: the old copy is removed, recursively when it is a folder.
        fs::remove_all(from, error);
        if (error) {
            fail(folder, "cannot remove " + from.string() + ", a copy of " + std::string(current) +
                             ": " + error.message());
            return;
        }
        renamed_.push_back("removed " + describe(folder, legacy, current) + " (the same)");
    }

    Expected<void, ModelSetError> result() const {
        if (failure_) {
            return Unexpected{*failure_};
        }
        return {};
    }

private:
    void fail(const fs::path& folder, std::string description) {
        // Only the first failure is kept. Later failures still skip their own entry but are not
        // reported.
        if (!failure_) {
            failure_ = ModelSetError::notRenamed(folder, std::move(description));
        }
    }

    std::string describe(const fs::path& folder, std::string_view legacy,
                         std::string_view current) const {
        const auto where = folder.filename().string();
        return std::string(legacy) + " → " + std::string(current) + " (in " + where + ")";
    }

    std::vector<std::string>& renamed_;
    std::optional<ModelSetError> failure_;
};

// Writes one info line per folder, with its changes joined by ", ". Nothing is logged when nothing
// changed.
void logRenamed(const fs::path& folder, const std::vector<std::string>& renamed) {
    if (renamed.empty()) {
        return;
    }
    std::string line = "Renamed " + folder.string() + " to Quillo's own names: ";
    for (std::size_t i = 0; i < renamed.size(); ++i) {
        line += (i == 0 ? "" : ", ") + renamed[i];
    }
    logger().info(line);
}

// The name an entry of the old models folder gets in the new one.
std::string currentEntryName(const std::string& legacy) {
    // Drops a trailing "-coreml" but keeps a ".partial" marker. "set-coreml.partial" becomes
    // "set.partial", "set-coreml" becomes "set", and other names stay as they are.
    constexpr std::string_view hubSuffix = "-coreml";
    constexpr std::string_view partialSuffix = ".partial";
    std::string name = legacy;
    const bool partial = name.ends_with(partialSuffix);
    if (partial) {
        name.erase(name.size() - partialSuffix.size());
    }
    if (name.ends_with(hubSuffix)) {
        name.erase(name.size() - hubSuffix.size());
    }
    return partial ? name + std::string(partialSuffix) : name;
}

} // namespace

Expected<void, ModelSetError> migrateModelsFolder(const fs::path& dataFolder,
                                                  std::string_view modelsFolderName) {
    const auto legacy = dataFolder / legacyModelsFolderName;
    std::error_code error;
    // If the old models folder is absent or cannot be checked, there is nothing to migrate and no
    // error.
    if (!fs::is_directory(legacy, error)) {
        return {};
    }
    const auto models = dataFolder / modelsFolderName;
    fs::create_directories(models, error);
    if (error) {
        return Unexpected{ModelSetError::notRenamed(dataFolder, "cannot create " + models.string() +
                                                                    " to move " + legacy.string() +
                                                                    " into: " + error.message())};
    }
    std::vector<std::string> names;
    // Names are collected before any rename, so moving entries out does not disturb the iteration.
    for (fs::directory_iterator it(legacy, error), end; !error && it != end; it.increment(error)) {
        names.push_back(it->path().filename().string());
    }
    if (error) {
        return Unexpected{ModelSetError::notRenamed(legacy, "cannot read " + legacy.string() +
                                                                ": " + error.message())};
    }
    std::vector<std::string> moved;
    Renamer renamer(moved);
    // Every entry is attempted even after one fails; the caller receives the first failure.
    for (const auto& name : names) {
        const auto current = currentEntryName(name);
        // Moved across folders: renamed within the old one's parent by relative names.
        renamer.rename(dataFolder, (fs::path(legacyModelsFolderName) / name).string(),
                       (fs::path(modelsFolderName) / current).string());
    }
    // The removal's error is not checked, so a folder that still holds entries stays behind
    // without failing the migration.
    fs::remove(legacy, error); // only once empty; a failure above left it in use
    logRenamed(dataFolder, moved);
    return renamer.result();
}

Expected<void, ModelSetError> migrateModelSet(const fs::path& setFolder) {
    std::error_code error;
    // A missing set folder is not an error, because there is nothing to rename.
    if (!fs::is_directory(setFolder, error)) {
        return {};
    }
    std::vector<std::string> renamed;
    Renamer renamer(renamed);
    for (const auto& network : networkNames) {
        // The header first inside both folders, so an old and a new copy compare alike.
        for (const auto name : {network.legacy, network.current}) {
            if (fs::is_directory(setFolder / name, error)) {
                renamer.rename(setFolder / name, headerName.legacy, headerName.current);
            }
        }
        // Then the network folder itself is renamed. Its header already uses the new name under
        // either folder name, so an identical pair is found and removed.
        renamer.rename(setFolder, network.legacy, network.current);
    }
    for (const auto& file : fileNames) {
        renamer.rename(setFolder, file.legacy, file.current);
    }
    // The log is written even when a rename failed, listing what did change, and the first failure
    // is returned.
    logRenamed(setFolder, renamed);
    return renamer.result();
}

// Maps a path listed under old names to where it lives locally. Only the first part is compared
// with the network and file names, and the header name is replaced at any deeper level. For
// example, "Encoder.mlmodelc/<legacy header>" becomes "encoder/<header>", and other parts pass
// through unchanged.
fs::path localSetPath(const fs::path& listedPath) {
    fs::path local;
    for (const auto& part : listedPath) {
        auto name = part.string();
        const bool top = local.empty();
        for (const auto& entry : networkNames) {
            // Each pair is tested against the name as changed so far. No current name here equals
            // a legacy one, so at most one pair applies.
            name = top && name == entry.legacy ? std::string(entry.current) : name;
        }
        for (const auto& entry : fileNames) {
            name = top && name == entry.legacy ? std::string(entry.current) : name;
        }
        if (!top && name == headerName.legacy) {
            name = headerName.current;
        }
        local /= name;
    }
    return local;
}

// Returns the current-name path unless only the legacy one is present; when neither exists, the
// current path is returned.
fs::path installedEntry(const fs::path& setFolder, std::string_view name,
                        std::string_view legacyName) {
    const auto current = setFolder / name;
    const auto legacy = setFolder / legacyName;
    return !present(current) && present(legacy) ? legacy : current;
}

} // namespace quillo::speech
