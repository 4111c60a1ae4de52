/*
 * Factory functions and display text for ModelSetError. Every factory goes through the private
 * constructor's kind, path and detail. modelNotFound stores the model name as detail and the place
 * looked at as path. download alone also keeps the whole fetch error, so equality can tell apart
 * two downloads that share a text but carry different errors.
 */
#include "speech/ModelSet/ModelSetError.hpp"

namespace quillo::speech {

// The arguments swap places here: the location becomes path_ and the name becomes detail_.
ModelSetError ModelSetError::modelNotFound(std::string name, std::filesystem::path location) {
    return {Kind::modelNotFound, std::move(location), std::move(name)};
}

ModelSetError ModelSetError::downloadFailed(std::string message) {
    return {Kind::downloadFailed, {}, std::move(message)};
}

ModelSetError ModelSetError::loadingFailed(std::string message) {
    return {Kind::loadingFailed, {}, std::move(message)};
}

ModelSetError ModelSetError::modelCompilationFailed(std::string message) {
    return {Kind::modelCompilationFailed, {}, std::move(message)};
}

ModelSetError ModelSetError::fileNoSuchFile(std::filesystem::path path, std::string description) {
    return {Kind::fileNoSuchFile, std::move(path), std::move(description)};
}

ModelSetError ModelSetError::fileReadCorruptFile(std::filesystem::path path,
                                                 std::string description) {
    return {Kind::fileReadCorruptFile, std::move(path), std::move(description)};
}

ModelSetError ModelSetError::fileSystem(std::filesystem::path path, std::string description) {
    return {Kind::fileSystem, std::move(path), std::move(description)};
}

ModelSetError ModelSetError::model(const ml::MLError& error) {
    return {Kind::model, {}, error.description};
}

// The description is read before error is moved into download_, because the move may leave error
// empty.
ModelSetError ModelSetError::download(DownloadError error) {
    ModelSetError result{Kind::download, {}, error.description()};
    result.download_ = std::move(error);
    return result;
}

ModelSetError ModelSetError::notRenamed(std::filesystem::path folder, std::string description) {
    return {Kind::notRenamed, std::move(folder), std::move(description)};
}

std::string ModelSetError::description() const {
    switch (kind_) {
    case Kind::modelNotFound:
        return "ASR model '" + detail_ + "' not found at: " + path_.string();
    case Kind::downloadFailed:
        return "Failed to download ASR models: " + detail_;
    case Kind::loadingFailed:
        return "Failed to load ASR models: " + detail_;
    case Kind::modelCompilationFailed:
        return "Failed to compile ASR models: " + detail_ +
               ". Try deleting the models and re-downloading.";
    // These kinds already carry their final text, so it is returned unchanged.
    case Kind::fileNoSuchFile:
    case Kind::fileReadCorruptFile:
    case Kind::fileSystem:
    case Kind::model:
    case Kind::download:
    case Kind::notRenamed:
        return detail_;
    }
    // Reached only for a kind value outside the enum.
    return detail_;
}

} // namespace quillo::speech
