/*
 * Builds ModelLoadError values through the private constructor. The file-system kinds keep the
 * path and description they are given. The runtime and download kinds take their text from the
 * source error and leave the path empty.
 */
#include "speech/ModelSet/ModelLoadError.hpp"

namespace quillo::speech {

ModelLoadError ModelLoadError::fileNoSuchFile(std::filesystem::path path, std::string description) {
    return {Kind::fileNoSuchFile, std::move(path), std::move(description)};
}

ModelLoadError ModelLoadError::fileReadCorruptFile(std::filesystem::path path,
                                                   std::string description) {
    return {Kind::fileReadCorruptFile, std::move(path), std::move(description)};
}

ModelLoadError ModelLoadError::fileSystem(std::filesystem::path path, std::string description) {
    return {Kind::fileSystem, std::move(path), std::move(description)};
}

ModelLoadError ModelLoadError::model(const ml::MLError& error) {
    return {Kind::model, {}, error.description};
}

// Only the fetch error's description text is kept; nothing else of it survives.
ModelLoadError ModelLoadError::download(const HuggingFaceDownloadError& error) {
    return {Kind::download, {}, error.description()};
}

} // namespace quillo::speech
