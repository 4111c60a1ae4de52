/*
 * Runs two loopback HTTP servers over one shared in-memory file map. The hub lists the repository
 * tree and serves files under its resolve paths. The store serves the same files under /store/
 * when downloads are redirected there. Each request on either server is first recorded, then
 * checked against the queued faults by path suffix, and only then answered as a listing or a file.
 * Tests can change files, faults and the redirect flag at any time, because all of that state sits
 * behind one mutex. The constructor returns only once both servers are listening.
 */
#pragma once

// A small model hub on 127.0.0.1 for the tests: it answers tree listings and file downloads of
// one repository from files held in memory, as the real hub does, and can be told to fail.
// The header of cpp-httplib must come before any X11 header.
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quillo::test {

class TestHub {
public:
    struct Request {
        std::string target;        // as sent, still percent-encoded
        std::string authorization; // empty when absent
        std::string range;         // empty when absent
        bool contentStore = false; // reached the second server (another origin)
    };

    // A canned answer for the next request of one path.
    struct Fault {
        // Status and body are sent only when neither halfway flag is set; with a halfway flag the
        // real file is streamed instead.
        int status = 200;
        std::string body;
        bool cutHalfway = false;   // send half of the real file, then drop the connection
        bool stallHalfway = false; // send half of the real file, then wait until the hub goes
    };

    explicit TestHub(std::string repo) : repo_(std::move(repo)) {
        // Both servers get the same handler, and the flag decides which routes each one answers.
        start(hub_, hubPort_, hubThread_, false);
        start(store_, storePort_, storeThread_, true);
    }

    ~TestHub() {
        // Set before stopping so that a provider waiting in its stall loop returns; that loop ends
        // only when this flag is true.
        stopping_ = true;
        hub_.stop();
        store_.stop();
        hubThread_.join();
        storeThread_.join();
    }

    TestHub(const TestHub&) = delete;
    TestHub& operator=(const TestHub&) = delete;

    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(hubPort_); }

    void addFile(const std::string& path, std::string content) {
        const std::scoped_lock lock(mutex_);
        // Adding a path that already exists replaces its content.
        files_[path] = std::move(content);
    }

    // Every file under `folder`, at `prefix` + its relative path.
    void addTree(const std::filesystem::path& folder, const std::string& prefix = {}) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
            if (entry.is_regular_file()) {
                // For example, folder /tmp/m holding /tmp/m/a/b.bin with prefix "x/" stores the
                // file at "x/a/b.bin".
                addFile(prefix + std::filesystem::relative(entry.path(), folder).string(),
                        readFile(entry.path()));
            }
        }
    }

    // The next request whose decoded path ends with `pathSuffix` gets `fault`.
    void failNext(const std::string& pathSuffix, Fault fault) {
        const std::scoped_lock lock(mutex_);
        // Faults for one suffix queue up and are used in order, one per matching request.
        faults_[pathSuffix].push_back(std::move(fault));
    }

    // File downloads answer with a redirect to a second server, as the hub does for large files.
    void redirectDownloads(bool on) {
        const std::scoped_lock lock(mutex_);
        redirect_ = on;
    }

    std::vector<Request> requests() const {
        const std::scoped_lock lock(mutex_);
        // Returns a copy, so callers can inspect it without holding the lock.
        return requests_;
    }

    static std::string readFile(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    void start(httplib::Server& server, int& port, std::thread& thread, bool contentStore) {
        // The ".*" pattern sends every GET path to answer.
        server.Get(".*", [this, contentStore](const httplib::Request& request,
                                              httplib::Response& response) {
            answer(request, response, contentStore);
        });
        // Binding before listening makes the port known to baseUrl and to redirects before any
        // request can arrive.
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([&server] { server.listen_after_bind(); });
        // Polling until the server runs means the first request from a test is not refused.
        while (!server.is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    void answer(const httplib::Request& request, httplib::Response& response, bool contentStore) {
        std::unique_lock lock(mutex_);
        // Recorded before any fault or route check, so faulted and redirected requests show up
        // too.
        requests_.push_back({request.target, request.get_header_value("Authorization"),
                             request.get_header_value("Range"), contentStore});
        const std::string& path = request.path;
        // request.path is already decoded. Suffixes are tried in the map's sorted order, so when
        // several queued suffixes match, the lexicographically smallest one is used.
        for (auto& [suffix, queue] : faults_) {
            if (!queue.empty() && path.ends_with(suffix)) {
                Fault fault = queue.front();
                queue.pop_front();
                if (!fault.cutHalfway && !fault.stallHalfway) {
                    response.status = fault.status;
                    response.set_content(fault.body, "application/json");
                    return;
                }
                // Passing true as cutHalfway also stops the hub from redirecting, so the hub
                // itself sends the truncated body.
                serveFile(path, response, contentStore, true, fault.stallHalfway);
                return;
            }
        }
        const std::string treeStart = "/api/models/" + repo_ + "/tree/main";
        if (!contentStore && path.starts_with(treeStart)) {
            // For example, "/api/models/org/m/tree/main/sub" gives "sub", and ".../tree/main"
            // gives an empty folder, which is the root.
            std::string folder = path.substr(treeStart.size());
            if (folder.starts_with("/")) {
                folder.erase(0, 1);
            }
            response.set_content(listing(folder).dump(), "application/json");
            return;
        }
        serveFile(path, response, contentStore, false, false);
    }

    nlohmann::json listing(const std::string& folder) const {
        // Lists only direct children: files with no further slash, and each subfolder once. With
        // files "a/x", "a/b/y" and "a/b/z" and folder "a", the result is the file a/x and one
        // directory a/b.
        const std::string prefix = folder.empty() ? "" : folder + "/";
        auto entries = nlohmann::json::array();
        std::set<std::string> folders;
        for (const auto& [path, content] : files_) {
            if (!path.starts_with(prefix)) {
                continue;
            }
            const std::string rest = path.substr(prefix.size());
            const auto slash = rest.find('/');
            if (slash == std::string::npos) {
                entries.push_back({{"type", "file"}, {"path", path}, {"size", content.size()}});
            } else if (folders.insert(prefix + rest.substr(0, slash)).second) {
                entries.push_back(
                    {{"type", "directory"}, {"path", prefix + rest.substr(0, slash)}});
            }
        }
        return entries;
    }

    // Caller holds the lock.
    void serveFile(const std::string& path, httplib::Response& response, bool contentStore,
                   bool cutHalfway, bool stall) {
        const std::string resolveStart = "/" + repo_ + "/resolve/main/";
        const std::string storeStart = "/store/";
        std::string file;
        // A path matching neither form leaves file empty, and it is then looked up as it stands.
        if (!contentStore && path.starts_with(resolveStart)) {
            file = path.substr(resolveStart.size());
            if (redirect_ && !cutHalfway) {
                response.set_redirect("http://127.0.0.1:" + std::to_string(storePort_) +
                                      storeStart + file);
                return;
            }
        } else if (contentStore && path.starts_with(storeStart)) {
            file = path.substr(storeStart.size());
        }
        const auto found = files_.find(file);
        if (found == files_.end()) {
            response.status = 404;
            response.set_content(R"({"error":"Entry not found"})", "application/json");
            return;
        }
        // Copied into a shared pointer because the provider runs after answer returns and the lock
        // is released, so the provider never touches files_.
        auto content = std::make_shared<std::string>(found->second);
        // For example, a 1001-byte file with a cut stops at byte 500, while the declared length
        // stays 1001, so the client sees a short body.
        const std::size_t stopAt = cutHalfway ? content->size() / 2 : content->size();
        response.set_content_provider(
            content->size(), "application/octet-stream",
            [this, content, stopAt, stall](std::size_t offset, std::size_t length,
                                           httplib::DataSink& sink) {
                // A stall holds the connection open at the halfway point until the destructor sets
                // stopping_, then drops it just as a cut does.
                while (offset >= stopAt && stall && !stopping_) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                if (offset >= stopAt) {
                    return false; // drop the connection mid-transfer
                }
                // Each chunk is at most 64 KiB and never goes past stopAt.
                const std::size_t chunk = std::min({length, stopAt - offset, std::size_t{65536}});
                sink.write(content->data() + offset, chunk);
                return true;
            });
    }

    std::string repo_;
    mutable std::mutex mutex_;
    std::map<std::string, std::string> files_;
    // Keyed by path suffix, matched against decoded request paths.
    std::map<std::string, std::deque<Fault>> faults_;
    std::vector<Request> requests_;
    bool redirect_ = false;
    // Atomic because content providers read it without taking the mutex.
    std::atomic<bool> stopping_{false};
    httplib::Server hub_;
    httplib::Server store_;
    int hubPort_ = 0;
    int storePort_ = 0;
    std::thread hubThread_;
    std::thread storeThread_;
};

} // namespace quillo::test
