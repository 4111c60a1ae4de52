#pragma once

#include "speech/ModelSet/ModelLoadError.hpp"

#include <filesystem>
#include <string>

namespace quillo::speech {

// Why the speech model set could not be made ready. `modelFiles` passes on, unchanged, the
// failure of loading the compiled model folders (after their one recovery attempt).
class AsrModelsError {
public:
    enum class Kind {
        modelNotFound,
        downloadFailed,
        loadingFailed,
        modelCompilationFailed,
        modelFiles
    };

    AsrModelsError() = default;

    // "ASR model '" + name + "' not found at: " + path.
    static AsrModelsError modelNotFound(std::string name, std::filesystem::path location);
    static AsrModelsError downloadFailed(std::string message);
    static AsrModelsError loadingFailed(std::string message);
    static AsrModelsError modelCompilationFailed(std::string message);
    static AsrModelsError modelFiles(ModelLoadError error);

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    const std::filesystem::path& location() const { return location_; }
    // The model-folder failure of `modelFiles`.
    const ModelLoadError& modelLoadError() const { return modelLoadError_; }

    std::string description() const;

    bool operator==(const AsrModelsError&) const = default;

private:
    Kind kind_ = Kind::loadingFailed;
    std::string message_;
    std::filesystem::path location_;
    ModelLoadError modelLoadError_;
};

} // namespace quillo::speech
