#pragma once

#include "base/Expected.hpp"
#include "speech/Hub/DownloadError.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace quillo::speech {

// Where the model hub is, and how to reach it.
class ModelRegistry {
public:
    // One proxy as host and explicit port.
    struct Proxy {
        std::string host;
        int port = 0;
        bool operator==(const Proxy&) const = default;
    };
    // The proxies for https:// and http:// requests; both absent means "no proxy".
    struct ProxySettings {
        std::optional<Proxy> https;
        std::optional<Proxy> http;
        bool empty() const { return !https && !http; }
    };

    static constexpr std::string_view defaultBaseURL = "https://huggingface.co";

    // The override, else "REGISTRY_URL", else "MODEL_REGISTRY_URL", else the Hugging Face hub.
    // Read again on every call.
    static std::string baseURL();
    static void setBaseURL(std::optional<std::string> url);

    // A hub address that does not parse as a URL is a systemFailure:
    // "Invalid URL construction: " + the address.
    static Expected<std::string, DownloadError> apiModels(std::string_view repo,
                                                          std::string_view path);
    static Expected<std::string, DownloadError> resolveModel(std::string_view repo,
                                                             std::string_view path);
    static Expected<std::string, DownloadError> apiDatasets(std::string_view repo,
                                                            std::string_view path);
    static Expected<std::string, DownloadError> resolveDataset(std::string_view repo,
                                                               std::string_view path);

    // Reads "https_proxy" and "http_proxy" from the environment; a value without a host or an
    // explicit port is logged as invalid and left out.
    static ProxySettings configureProxySettings();

    // The path with everything outside the URL-path character set percent-encoded.
    static std::string percentEncodePath(std::string_view path);
};

} // namespace quillo::speech
