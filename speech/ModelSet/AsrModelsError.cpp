/*
 * Factory functions and display text for AsrModelsError. Each factory sets the kind and only the
 * fields that kind reads, so the other fields keep their defaults and compare as empty under
 * equality.
 */
#include "speech/ModelSet/AsrModelsError.hpp"

namespace quillo::speech {

// The name is stored in message_, which description() prints as the model name next to the
// location.
AsrModelsError AsrModelsError::modelNotFound(std::string name, std::filesystem::path location) {
    AsrModelsError error;
    error.kind_ = Kind::modelNotFound;
    error.message_ = std::move(name);
    error.location_ = std::move(location);
    return error;
}

AsrModelsError AsrModelsError::downloadFailed(std::string message) {
    AsrModelsError error;
    error.kind_ = Kind::downloadFailed;
    error.message_ = std::move(message);
    return error;
}

AsrModelsError AsrModelsError::loadingFailed(std::string message) {
    AsrModelsError error;
    error.kind_ = Kind::loadingFailed;
    error.message_ = std::move(message);
    return error;
}

AsrModelsError AsrModelsError::modelCompilationFailed(std::string message) {
    AsrModelsError error;
    error.kind_ = Kind::modelCompilationFailed;
    error.message_ = std::move(message);
    return error;
}

// Only the nested ModelLoadError is set, and description() returns that error's own text.
AsrModelsError AsrModelsError::modelFiles(ModelLoadError cause) {
    AsrModelsError error;
    error.kind_ = Kind::modelFiles;
    error.modelLoadError_ = std::move(cause);
    return error;
}

std::string AsrModelsError::description() const {
    switch (kind_) {
    case Kind::modelNotFound:
        return "ASR model '" + message_ + "' not found at: " + location_.string();
    case Kind::downloadFailed:
        return "Failed to download ASR models: " + message_;
    case Kind::loadingFailed:
        return "Failed to load ASR models: " + message_;
    case Kind::modelCompilationFailed:
        return "Failed to compile ASR models: " + message_ +
               ". Try deleting the models and re-downloading.";
    case Kind::modelFiles:
        return modelLoadError_.description();
    }
    // Reached only for a kind value outside the enum; the bare message is returned then.
    return message_;
}

} // namespace quillo::speech
