/*
 * Builds hub addresses from a base URL, reads proxy settings from the environment and
 * percent-encodes paths, using libcurl's URL parser for checks. The base URL can be overridden in
 * process, and that override is shared state behind overrideMutex that wins over the environment
 * on every call. The address builders only check that the result parses and has a host. They
 * return the text unchanged, so callers must encode path parts before passing them in.
 */
#include "speech/Hub/ModelRegistry.hpp"

#include "speech/System/AppLogger.hpp"

#include <curl/curl.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace quillo::speech {

namespace {

// Guards baseOverride, which setBaseURL may change while other threads call baseURL.
std::mutex overrideMutex;
std::optional<std::string> baseOverride;

// Created on first use and shared by every later log line from this file.
const AppLogger& logger() {
    static const AppLogger instance("ModelRegistry");
    return instance;
}

// Unset gives nullopt; a set variable is copied into a string.
std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlTextDeleter {
    void operator()(char* text) const { curl_free(text); }
};

std::optional<std::string> part(CURLU* url, CURLUPart which) {
    char* raw = nullptr;
    // Flags are 0, so no defaults are filled in and a part not written in the URL comes back as
    // nullopt.
    if (curl_url_get(url, which, &raw, 0) != CURLUE_OK || raw == nullptr) {
        return std::nullopt;
    }
    const std::unique_ptr<char, CurlTextDeleter> owned(raw);
    return std::string(raw);
}

UrlHandle parseUrl(const std::string& text) {
    UrlHandle url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
        return nullptr;
    }
    return url;
}

// Parsing is only a check; the caller's text is returned as given, not normalised.
Expected<std::string, DownloadError> build(std::string text) {
    const UrlHandle url = parseUrl(text);
    if (!url || !part(url.get(), CURLUPART_HOST)) {
        return Unexpected{DownloadError::systemFailure("Invalid URL construction: " + text)};
    }
    return text;
}

std::optional<ModelRegistry::Proxy> parseProxy(const std::string& value, std::string_view type) {
    const UrlHandle url = parseUrl(value);
    std::optional<std::string> host;
    std::optional<std::string> port;
    if (url) {
        host = part(url.get(), CURLUPART_HOST);
        port = part(url.get(), CURLUPART_PORT); // absent unless written out
    }
    // A proxy needs an explicit port: a value naming a host and port 3128 passes, while the same
    // host without a port is logged as invalid and dropped.
    if (!host || host->empty() || !port) {
        logger().warning("Invalid " + std::string(type) + " proxy URL: " + value);
        return std::nullopt;
    }
    // Only host and port are kept; the proxy's scheme is not stored.
    ModelRegistry::Proxy proxy{*host, std::atoi(port->c_str())};
    logger().info("Configured " + std::string(type) + " proxy: " + proxy.host + ":" +
                  std::to_string(proxy.port));
    return proxy;
}

} // namespace

std::string ModelRegistry::baseURL() {
    {
        // The lock covers only the override; the environment is read after it is released.
        const std::scoped_lock lock(overrideMutex);
        if (baseOverride) {
            return *baseOverride;
        }
    }
    // Both variables are read afresh, so a change to the environment affects the next address
    // built.
    if (auto value = environment("REGISTRY_URL")) {
        return *value;
    }
    if (auto value = environment("MODEL_REGISTRY_URL")) {
        return *value;
    }
    return std::string(defaultBaseURL);
}

void ModelRegistry::setBaseURL(std::optional<std::string> url) {
    const std::scoped_lock lock(overrideMutex);
    baseOverride = std::move(url);
}

Expected<std::string, DownloadError> ModelRegistry::apiModels(std::string_view repo,
                                                              std::string_view path) {
    // Joins base, "/api/models/", repo, "/" and path exactly as given, so characters that have
    // meaning in a URL must already be encoded.
    return build(baseURL() + "/api/models/" + std::string(repo) + "/" + std::string(path));
}

Expected<std::string, DownloadError> ModelRegistry::resolveModel(std::string_view repo,
                                                                 std::string_view path) {
    // The resolve form always names the main branch.
    return build(baseURL() + "/" + std::string(repo) + "/resolve/main/" + std::string(path));
}

Expected<std::string, DownloadError> ModelRegistry::apiDatasets(std::string_view repo,
                                                                std::string_view path) {
    return build(baseURL() + "/api/datasets/" + std::string(repo) + "/" + std::string(path));
}

Expected<std::string, DownloadError> ModelRegistry::resolveDataset(std::string_view repo,
                                                                   std::string_view path) {
    return build(baseURL() + "/datasets/" + std::string(repo) + "/resolve/main/" +
                 std::string(path));
}

// Only the lower-case variable names are read; a value that fails parseProxy leaves its slot
// empty.
ModelRegistry::ProxySettings ModelRegistry::configureProxySettings() {
    ProxySettings settings;
    if (auto value = environment("https_proxy")) {
        settings.https = parseProxy(*value, "HTTPS");
    }
    if (auto value = environment("http_proxy")) {
        settings.http = parseProxy(*value, "HTTP");
    }
    return settings;
}

std::string ModelRegistry::percentEncodePath(std::string_view path) {
    // Kept as they are besides ASCII letters and digits; '/' is among them so path segments stay
    // separate.
    static constexpr std::string_view allowed = "-._~!$&'()*+,;=:@/";
    static constexpr std::array<char, 16> hex = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                 '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};
    std::string encoded;
    encoded.reserve(path.size());
    // Works byte by byte: a space becomes "%20", and the two UTF-8 bytes of "é" become "%C3%A9".
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        const bool alphanumeric = (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') ||
                                  (byte >= 'A' && byte <= 'Z');
        if (alphanumeric || allowed.find(c) != std::string_view::npos) {
            encoded += c;
        } else {
            encoded += '%';
            // High nibble first, then low nibble, in upper-case hex.
            encoded += hex[byte >> 4];
            encoded += hex[byte & 0x0F];
        }
    }
    return encoded;
}

} // namespace quillo::speech
