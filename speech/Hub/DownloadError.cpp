/*
 * Each factory fills only the fields its kind uses, leaving statusCode at 0 and path or detail
 * empty otherwise. description builds the message text from the kind plus those fields.
 */
#include "speech/Hub/DownloadError.hpp"

namespace quillo::speech {

DownloadError DownloadError::rateLimited(int statusCode, std::string message) {
    // Only rateLimited keeps an HTTP status; its path stays empty.
    return {Kind::rateLimited, statusCode, {}, std::move(message)};
}

DownloadError DownloadError::downloadFailed(std::string path, std::string underlyingDescription) {
    return {Kind::downloadFailed, 0, std::move(path), std::move(underlyingDescription)};
}

DownloadError DownloadError::modelNotFound(std::string path) {
    return {Kind::modelNotFound, 0, std::move(path), {}};
}

DownloadError DownloadError::invalidResponse() {
    return {Kind::invalidResponse, 0, {}, {}};
}

DownloadError DownloadError::systemFailure(std::string description) {
    return {Kind::systemFailure, 0, {}, std::move(description)};
}

std::string DownloadError::description() const {
    switch (kind_) {
    case Kind::rateLimited:
        return "Hugging Face rate limit encountered: " + detail_;
    case Kind::downloadFailed:
        return "Failed to download " + path_ + ": " + detail_;
    case Kind::modelNotFound:
        return "Model file not found: " + path_;
    case Kind::invalidResponse:
        return "Received an invalid response from Hugging Face.";
    case Kind::systemFailure:
        return detail_;
    }
    // Reached only for a Kind value outside the enumerators, such as one cast from an integer; it
    // falls back to the detail text.
    return detail_;
}

} // namespace quillo::speech
