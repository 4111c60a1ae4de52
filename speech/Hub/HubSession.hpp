#pragma once

#include "base/Expected.hpp"
#include "speech/Hub/DownloadError.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quillo::speech {

// What the hub answered: the final status after redirects, and the body of an in-memory fetch
// (or the first bytes of an error page when fetching to a file).
struct HubResponse {
    long status = 0;
    std::string body;
};

// The process's one HTTP session to the model hub (libcurl). Proxies come from the environment
// once per process; the token is read at each request and sent only to the host the request was
// addressed to, never to the host of a redirect (the hub sends large files to its content store).
// A request gives up when no byte moves for 1800 s. A transfer that gets no HTTP answer (the
// network failed, the download was cancelled) is a systemFailure saying why.
class HubSession {
public:
    static constexpr long timeoutSeconds = 1800;

    // "HF_TOKEN", else "HUGGING_FACE_HUB_TOKEN", else "HUGGINGFACEHUB_API_TOKEN".
    static std::optional<std::string> huggingFaceToken();

    static Expected<HubResponse, DownloadError> fetch(const std::string& url);

    // Downloads into `file`. With `resume` and a non-empty file, asks only for the bytes past its
    // end (HTTP Range) and appends them when the server answers 206; a 200 answer rewrites the
    // file from the start. The file keeps every byte that arrived, also when the transfer breaks.
    // A non-2xx answer leaves the file as it was.
    static Expected<HubResponse, DownloadError>
    fetchToFile(const std::string& url, const std::filesystem::path& file, bool resume);
};

} // namespace quillo::speech
