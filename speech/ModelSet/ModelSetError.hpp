#pragma once

#include "ml/MLError.hpp"
#include "speech/Hub/DownloadError.hpp"

#include <filesystem>
#include <string>

namespace quillo::speech {

// Why a speech model set could not be made ready: the set is missing or damaged, its files could
// not be fetched or loaded, or it could not be brought to Quillo's own names. Each case keeps the
// description text users read; a fetch failure is carried whole.
class ModelSetError {
public:
    enum class Kind {
        modelNotFound,
        downloadFailed,
        loadingFailed,
        modelCompilationFailed,
        // The compiled model folders, after their one recovery attempt:
        fileNoSuchFile,      // a model folder or file is missing
        fileReadCorruptFile, // a model path is not a folder, or lacks its header
        fileSystem,          // a folder could not be created
        model,               // the runtime could not load a model
        download,            // the repository fetch failed
        // Renaming to Quillo's own names:
        notRenamed, // an entry of a set, or of the models folder, could not be renamed
    };

    ModelSetError() = default;

    // "ASR model '" + name + "' not found at: " + path.
    static ModelSetError modelNotFound(std::string name, std::filesystem::path location);
    // "Failed to download ASR models: " + message.
    static ModelSetError downloadFailed(std::string message);
    // "Failed to load ASR models: " + message.
    static ModelSetError loadingFailed(std::string message);
    // "Failed to compile ASR models: " + message + ". Try deleting the models and re-downloading."
    static ModelSetError modelCompilationFailed(std::string message);
    // The description as given, about `path`.
    static ModelSetError fileNoSuchFile(std::filesystem::path path, std::string description);
    static ModelSetError fileReadCorruptFile(std::filesystem::path path, std::string description);
    static ModelSetError fileSystem(std::filesystem::path path, std::string description);
    // The runtime's description.
    static ModelSetError model(const ml::MLError& error);
    // The fetch failure's description.
    static ModelSetError download(DownloadError error);
    // The description as given; it names `folder` and says why its entry could not be renamed.
    // Whatever was renamed stays renamed and the rest keeps its old name.
    static ModelSetError notRenamed(std::filesystem::path folder, std::string description);

    Kind kind() const { return kind_; }
    // The file or folder the error is about, if any: the place looked at for modelNotFound, the
    // model folder or file, the folder whose entry could not be renamed.
    const std::filesystem::path& path() const { return path_; }
    // The fetch failure of `download`.
    const DownloadError& downloadError() const { return download_; }

    std::string description() const;

    bool operator==(const ModelSetError&) const = default;

private:
    ModelSetError(Kind kind, std::filesystem::path path, std::string detail)
        : kind_(kind), path_(std::move(path)), detail_(std::move(detail)) {}

    Kind kind_ = Kind::loadingFailed;
    std::filesystem::path path_;
    std::string detail_; // the name of modelNotFound, else the message or description
    DownloadError download_;
};

} // namespace quillo::speech
