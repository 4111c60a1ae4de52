#pragma once

#include "ml/MLError.hpp"
#include "speech/Hub/HuggingFaceDownloadError.hpp"

#include <filesystem>
#include <string>

namespace quillo::speech {

// Why loading a repository's compiled models failed: a file-system problem with a model folder,
// the runtime refusing a model, or the repository fetch failing.
class ModelLoadError {
public:
    enum class Kind {
        fileNoSuchFile,      // a model folder is missing
        fileReadCorruptFile, // a model path is not a folder, or lacks its header
        fileSystem,          // a folder could not be created
        model,               // the runtime could not load a model
        download,            // the repository fetch failed
    };

    ModelLoadError() = default;

    static ModelLoadError fileNoSuchFile(std::filesystem::path path, std::string description);
    static ModelLoadError fileReadCorruptFile(std::filesystem::path path, std::string description);
    static ModelLoadError fileSystem(std::filesystem::path path, std::string description);
    static ModelLoadError model(const ml::MLError& error);
    static ModelLoadError download(const HuggingFaceDownloadError& error);

    Kind kind() const { return kind_; }
    // The file the error is about, if any.
    const std::filesystem::path& path() const { return path_; }
    const std::string& description() const { return description_; }

    bool operator==(const ModelLoadError&) const = default;

private:
    ModelLoadError(Kind kind, std::filesystem::path path, std::string description)
        : kind_(kind), path_(std::move(path)), description_(std::move(description)) {}

    Kind kind_ = Kind::fileSystem;
    std::filesystem::path path_;
    std::string description_;
};

} // namespace quillo::speech
