#pragma once

// httplib.h must come before any X11 header.
#include <QString>

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillo::test {

// A request as the server received it: the body byte for byte, even for multipart forms.
struct RecordedRequest {
    std::string method;
    std::string path;
    httplib::Headers headers;
    std::string body;

    std::string header(const std::string& name) const;
    // Request line, headers and body, as a person would read them.
    std::string toText() const;
};

struct ScriptedAnswer {
    ScriptedAnswer(int status_, std::string body_, httplib::Headers headers_ = {},
                   std::string contentType_ = "application/json")
        : status(status_), body(std::move(body_)), headers(std::move(headers_)),
          contentType(std::move(contentType_)) {}
    // Holds the request open without a byte of answer until the server stops.
    static ScriptedAnswer silence() {
        ScriptedAnswer answer(0, {});
        answer.neverAnswer = true;
        return answer;
    }

    int status;
    std::string body;
    httplib::Headers headers;
    std::string contentType;
    bool neverAnswer = false;
};

// An HTTP server on 127.0.0.1 for the cloud clients: answers from a script in order (the last
// answer repeats) and records every request.
class ScriptedHttpServer {
public:
    ScriptedHttpServer();
    ~ScriptedHttpServer();
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    QString baseUrl() const;
    void script(std::vector<ScriptedAnswer> answers);
    std::vector<RecordedRequest> requests() const;

private:
    void answer(const httplib::Request& request, httplib::Response& response);

    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable stopping_;
    bool stopped_ = false;
    std::vector<ScriptedAnswer> answers_;
    std::vector<RecordedRequest> requests_;
};

// A loopback port with nothing listening on it.
int closedLoopbackPort();

} // namespace quillo::test
