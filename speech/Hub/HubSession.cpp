/*
 * Performs HTTP GETs against the model hub through libcurl, either collecting the body in memory
 * or streaming it into a file with optional resume. Each public fetch builds a Sink and hands it
 * to perform. For each hop, perform creates a fresh easy handle, follows redirects itself,
 * attaches the token only while the address keeps the first address's origin, and adds a Range
 * header when the Sink holds an offset. libcurl hands body chunks to writeBody and header lines to
 * readHeader, and both land in the same Sink. It also polls checkCancelled during the transfer.
 * libcurl's global setup and the proxy lookup happen once per process, before any handle is
 * created.
 */
#include "speech/Hub/HubSession.hpp"

#include "speech/Hub/DownloadCancellation.hpp"
#include "speech/Hub/ModelRegistry.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>

namespace quillo::speech {

namespace {

// Counts hops after the first request: the loop makes at most 11 requests, and a redirect on the
// eleventh is an error.
constexpr int maximumRedirects = 10;
// Caps how much of a non-2xx body is kept when the body is meant for a file.
constexpr std::size_t errorBodyLimit = 4096;

// Runs curl_global_init and reads the proxies once, on the first caller's thread; later calls only
// return the cached settings.
const ModelRegistry::ProxySettings& sessionProxies() {
    static std::once_flag once;
    static ModelRegistry::ProxySettings settings;
    std::call_once(once, [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        settings = ModelRegistry::configureProxySettings();
    });
    return settings;
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct TextDeleter {
    void operator()(char* text) const { curl_free(text); }
};

// Scheme, host and port, lower-cased, with the scheme's default port filled in.
std::optional<std::string> originOf(const std::string& text) {
    const std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    // Text that does not parse gives nullopt; for the starting address that means perform never
    // sends the token.
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    std::string origin;
    // Each part is followed by '|' so parts cannot run together, and CURLU_DEFAULT_PORT fills in
    // 443 for an https address with no port, so writing the default port or leaving it out gives
    // the same origin.
    for (const CURLUPart which : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
        char* raw = nullptr;
        if (curl_url_get(url.get(), which, &raw, CURLU_DEFAULT_PORT) != CURLUE_OK) {
            return std::nullopt;
        }
        // The part is allocated by libcurl and released with curl_free once it has been appended.
        const std::unique_ptr<char, TextDeleter> owned(raw);
        origin += raw;
        origin += '|';
    }
    std::transform(origin.begin(), origin.end(), origin.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return origin;
}

// Where the body of one exchange goes.
struct Sink {
    // Set by perform for every hop so that status() reads the response of the current transfer.
    CURL* handle = nullptr;
    // In-memory fetch: the whole body. File fetch: the start of an error page.
    std::string body;
    bool toFile = false;
    // Not owned; the path must outlive the whole fetch.
    const std::filesystem::path* file = nullptr;
    std::uint64_t offset = 0; // bytes already in the file, asked to be skipped
    std::ofstream out;
    std::optional<std::uint64_t> rangeStart; // from Content-Range
    // Set when a 206 does not start at offset; perform reports it ahead of the write error it
    // causes.
    bool rangeMismatch = false;
    bool writeFailed = false;
    // Whether this hop opened the file, kept apart from out because perform closes out after every
    // transfer.
    bool opened = false;

    long status() const {
        long code = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
        return code;
    }

    bool openFile(long code) {
        // A 206 must begin exactly at offset: with offset 1000 and "Content-Range: bytes
        // 1000-1999/2000" the bytes are appended, while a start of 0, or no Content-Range at all
        // (value_or gives 1001), is a mismatch.
        if (code == 206) {
            if (rangeStart.value_or(offset + 1) != offset) {
                rangeMismatch = true;
                return false;
            }
            out.open(*file, std::ios::binary | std::ios::app);
        } else {
            // Any other 2xx carries the whole file, so bytes already held are discarded.
            out.open(*file, std::ios::binary | std::ios::trunc);
        }
        opened = out.is_open();
        return opened;
    }

    std::size_t write(const char* data, std::size_t size) {
        // Read on every chunk, since the status belongs to whichever hop is streaming.
        const long code = status();
        if (code < 200 || code > 299 || !toFile) {
            if (toFile) {
                // Error pages meant for a file keep at most errorBodyLimit bytes: with 4000 kept
                // and a 200-byte chunk, room is 96 and 96 are appended, yet the full size is
                // returned so the transfer carries on.
                const std::size_t room = errorBodyLimit - std::min(errorBodyLimit, body.size());
                body.append(data, std::min(room, size));
            } else {
                body.append(data, size);
            }
            return size;
        }
        // The file is opened on the first 2xx chunk only, so a redirect or error answer never
        // touches it.
        if (!out.is_open() && !openFile(code)) {
            // Returning 0 makes libcurl stop with a write error; writeFailed marks open failures
            // other than a range mismatch.
            writeFailed = !rangeMismatch;
            return 0;
        }
        out.write(data, static_cast<std::streamsize>(size));
        // A failed disk write also returns 0 and ends the transfer; bytes written before it stay
        // in the file.
        if (!out) {
            writeFailed = true;
            return 0;
        }
        return size;
    }
};

// libcurl's write callback; user is the Sink set as CURLOPT_WRITEDATA.
std::size_t writeBody(char* data, std::size_t size, std::size_t count, void* user) {
    return static_cast<Sink*>(user)->write(data, size * count);
}

// libcurl passes one header line per call. For "Content-Range: bytes 1000-1999/2000" the text
// after "bytes" is " 1000-1999/2000", and strtoull skips the space, stops at '-' and gives 1000.
std::size_t readHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::string_view line(data, size * count);
    constexpr std::string_view name = "content-range:";
    // A line no longer than the name cannot carry a value and is skipped.
    if (line.size() > name.size()) {
        std::string head(line.substr(0, name.size()));
        std::transform(head.begin(), head.end(), head.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (head == name) {
            const auto bytes = line.find("bytes");
            if (bytes != std::string_view::npos) {
                const std::string rest(line.substr(bytes + 5));
                sink->rangeStart = std::strtoull(rest.c_str(), nullptr, 10);
            }
        }
    }
    // Returning less than the full length would make libcurl abort the transfer.
    return size * count;
}

// Polled by libcurl while the transfer runs; a nonzero result aborts it with
// CURLE_ABORTED_BY_CALLBACK.
int checkCancelled(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return DownloadCancellation::isCancelled() ? 1 : 0;
}

DownloadError cancelledError() {
    return DownloadError::systemFailure("The download was cancelled.");
}

// headers and errorBuffer are used by libcurl in place, so they must stay alive until
// curl_easy_perform returns; perform keeps both in scope for the hop.
void configure(CURL* handle, const std::string& url, curl_slist* headers, Sink& sink,
               const char* errorBuffer) {
    const auto& proxies = sessionProxies();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L); // redirects are followed by hand
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, HubSession::timeoutSeconds);
    // Together with LOW_SPEED_TIME this aborts a transfer that stays under one byte per second for
    // timeoutSeconds.
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, HubSession::timeoutSeconds);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, readHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &sink);
    // Progress reporting must be on or checkCancelled is never called.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, checkCancelled);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorBuffer);
    // Chosen from this hop's address, so a redirect from https to http switches proxy.
    const bool https = url.rfind("https:", 0) == 0;
    const auto& proxy = https ? proxies.https : proxies.http;
    // Set even when empty: an empty proxy keeps libcurl from reading the environment itself.
    const std::string proxyUrl =
        proxy ? "http://" + proxy->host + ":" + std::to_string(proxy->port) : std::string();
    curl_easy_setopt(handle, CURLOPT_PROXY, proxyUrl.c_str());
}

Expected<HubResponse, DownloadError> perform(const std::string& address, Sink& sink) {
    // Forces the one-time curl_global_init before curl_easy_init below, since configure reads the
    // proxies only after the handle exists.
    sessionProxies();
    const auto token = HubSession::huggingFaceToken();
    const auto home = originOf(address);
    std::string url = address;
    for (int hop = 0; hop <= maximumRedirects; ++hop) {
        if (DownloadCancellation::isCancelled()) {
            return Unexpected{cancelledError()};
        }
        const std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
        if (!handle) {
            return Unexpected{DownloadError::systemFailure("Could not start an HTTP transfer.")};
        }
        curl_slist* raw = nullptr;
        // The token goes only to addresses whose origin equals the first address's; after a
        // redirect elsewhere it is left out, and it is sent again if a later redirect returns to
        // that origin.
        if (token && home && originOf(url) == home) {
            raw = curl_slist_append(raw, ("Authorization: Bearer " + *token).c_str());
        }
        // The Range header is repeated on every hop, redirects included.
        if (sink.offset > 0) {
            raw = curl_slist_append(raw,
                                    ("Range: bytes=" + std::to_string(sink.offset) + "-").c_str());
        }
        const std::unique_ptr<curl_slist, ListDeleter> headers(raw);
        std::array<char, CURL_ERROR_SIZE> errorBuffer{};
        sink.handle = handle.get();
        // Clears what an earlier redirect hop left, so only the final hop's body and Content-Range
        // remain.
        sink.body.clear();
        sink.rangeStart.reset();
        sink.opened = false;
        configure(handle.get(), url, headers.get(), sink, errorBuffer.data());
        const CURLcode code = curl_easy_perform(handle.get());
        // Closing flushes the file before the outcome is judged or the next hop reopens it.
        sink.out.close();
        if (code == CURLE_ABORTED_BY_CALLBACK) {
            return Unexpected{cancelledError()};
        }
        // Checked before code because the mismatch makes the write callback fail, which libcurl
        // reports as a write error.
        if (sink.rangeMismatch) {
            return Unexpected{
                DownloadError::systemFailure("The server resumed the download at the wrong byte.")};
        }
        if (code != CURLE_OK) {
            std::string description = curl_easy_strerror(code);
            if (errorBuffer[0] != '\0') {
                description += " (" + std::string(errorBuffer.data()) + ")";
            }
            return Unexpected{DownloadError::systemFailure(std::move(description))};
        }
        const long status = sink.status();
        char* location = nullptr;
        curl_easy_getinfo(handle.get(), CURLINFO_REDIRECT_URL, &location);
        // Only a 3xx that carries a Location continues the loop; a 3xx without one is returned as
        // the response.
        if (status >= 300 && status <= 399 && location != nullptr) {
            url = location;
            continue;
        }
        // A 2xx with an empty body never reaches write, so the file is created or emptied here; a
        // 206 is left alone so the bytes already held stay.
        if (sink.toFile && status >= 200 && status <= 299 && status != 206 && !sink.opened) {
            std::ofstream(*sink.file, std::ios::binary); // an empty file is a file too
        }
        // Non-2xx statuses come back as responses, not errors, for the caller to judge.
        return HubResponse{status, std::move(sink.body)};
    }
    return Unexpected{DownloadError::systemFailure("Too many redirects while fetching " + address)};
}

} // namespace

// Tries the three variables in order; the first one that is set wins.
std::optional<std::string> HubSession::huggingFaceToken() {
    for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"}) {
        if (const char* value = std::getenv(name)) {
            return std::string(value);
        }
    }
    return std::nullopt;
}

// A Sink with offset 0, so no Range header is sent.
Expected<HubResponse, DownloadError> HubSession::fetch(const std::string& url) {
    Sink sink;
    return perform(url, sink);
}

Expected<HubResponse, DownloadError>
HubSession::fetchToFile(const std::string& url, const std::filesystem::path& file, bool resume) {
    Sink sink;
    sink.toFile = true;
    sink.file = &file;
    std::error_code error;
    if (resume) {
        // A missing or unreadable file gives offset 0, which makes this a plain download that
        // truncates.
        const auto size = std::filesystem::file_size(file, error);
        sink.offset = error ? 0 : size;
    }
    auto response = perform(url, sink);
    // The 416 answer left the file untouched, since its body only went into the capped error text.
    if (response && response->status == 416 && sink.offset > 0) {
        // The server cannot serve past what we hold: start over from the first byte.
        Sink fresh;
        fresh.toFile = true;
        fresh.file = &file;
        return perform(url, fresh);
    }
    return response;
}

} // namespace quillo::speech
