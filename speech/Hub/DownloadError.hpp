#pragma once

#include <string>

namespace quillo::speech {

// Why fetching a repository from the model hub failed. The four hub cases keep their fixed
// description texts; `systemFailure` carries any other failure of the fetch (a folder that cannot
// be created, a listing that is not JSON, a network error or a cancelled transfer, an address that
// cannot be built) with that failure's own description.
class DownloadError {
public:
    enum class Kind { rateLimited, downloadFailed, modelNotFound, invalidResponse, systemFailure };

    DownloadError() = default;

    // "Hugging Face rate limit encountered: " + message.
    static DownloadError rateLimited(int statusCode, std::string message);
    // "Failed to download " + path + ": " + the underlying error's description.
    static DownloadError downloadFailed(std::string path, std::string underlyingDescription);
    // "Model file not found: " + path.
    static DownloadError modelNotFound(std::string path);
    // "Received an invalid response from Hugging Face."
    static DownloadError invalidResponse();
    // The description as given.
    static DownloadError systemFailure(std::string description);

    Kind kind() const { return kind_; }
    // The HTTP status of rateLimited; 0 otherwise.
    int statusCode() const { return statusCode_; }
    // The file path of downloadFailed and modelNotFound; empty otherwise.
    const std::string& path() const { return path_; }
    // The message of rateLimited, the underlying description of downloadFailed, the description
    // of systemFailure; empty otherwise.
    const std::string& detail() const { return detail_; }

    std::string description() const;

    bool operator==(const DownloadError&) const = default;

private:
    DownloadError(Kind kind, int statusCode, std::string path, std::string detail)
        : kind_(kind), statusCode_(statusCode), path_(std::move(path)), detail_(std::move(detail)) {
    }

    Kind kind_ = Kind::invalidResponse;
    int statusCode_ = 0;
    std::string path_;
    std::string detail_;
};

} // namespace quillo::speech
