#include "ScriptedHttpServer.hpp"

#include <QTcpServer>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace quillo::test {

namespace {

// cpp-httplib parses multipart bodies into parts and keeps no raw bytes. The tests must see the
// bytes the client sent, so the form's type is set aside before the body is read and put back
// in the recording.
constexpr const char* setAsideContentType = "X-Recorded-Content-Type";

httplib::Server::HandlerResponse keepMultipartRaw(const httplib::Request& request,
                                                  httplib::Response&) {
    // The server owns a mutable Request; the hook only sees it as const.
    auto& headers = const_cast<httplib::Request&>(request).headers;
    const auto type = headers.find("Content-Type");
    if (type != headers.end() && type->second.rfind("multipart/", 0) == 0) {
        const std::string original = type->second;
        headers.erase(type);
        headers.emplace("Content-Type", "application/octet-stream");
        headers.emplace(setAsideContentType, original);
    }
    return httplib::Server::HandlerResponse::Unhandled;
}

RecordedRequest record(const httplib::Request& request) {
    RecordedRequest recorded{request.method, request.path, request.headers, request.body};
    // The server's own notes about the connection, not sent by the client.
    for (const char* note : {"LOCAL_ADDR", "LOCAL_PORT", "REMOTE_ADDR", "REMOTE_PORT"}) {
        recorded.headers.erase(note);
    }
    const auto original = recorded.headers.find(setAsideContentType);
    if (original != recorded.headers.end()) {
        const std::string type = original->second;
        recorded.headers.erase(original);
        recorded.headers.erase("Content-Type");
        recorded.headers.emplace("Content-Type", type);
    }
    return recorded;
}

// QUILLO_TEST_HTTP_DUMP names a file to append every received request to, for reading by eye.
void dumpIfAsked(const RecordedRequest& request) {
    if (const char* path = std::getenv("QUILLO_TEST_HTTP_DUMP")) {
        std::ofstream(path, std::ios::app | std::ios::binary) << request.toText() << "\n\n";
    }
}

} // namespace

std::string RecordedRequest::header(const std::string& name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
}

std::string RecordedRequest::toText() const {
    std::ostringstream text;
    text << method << ' ' << path << " HTTP/1.1\r\n";
    for (const auto& [name, value] : headers) {
        text << name << ": " << value << "\r\n";
    }
    text << "\r\n" << body;
    return text.str();
}

ScriptedHttpServer::ScriptedHttpServer() {
    server_.set_pre_routing_handler(keepMultipartRaw);
    auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        answer(request, response);
    };
    server_.Post(".*", handler);
    server_.Get(".*", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() only ends a loop that has started: wait for it, or a quick test hangs on join.
    while (!server_.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

ScriptedHttpServer::~ScriptedHttpServer() {
    {
        const std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    stopping_.notify_all();
    server_.stop();
    thread_.join();
}

QString ScriptedHttpServer::baseUrl() const {
    return QStringLiteral("http://127.0.0.1:%1").arg(port_);
}

void ScriptedHttpServer::script(std::vector<ScriptedAnswer> answers) {
    const std::lock_guard lock(mutex_);
    answers_ = std::move(answers);
}

std::vector<RecordedRequest> ScriptedHttpServer::requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
}

void ScriptedHttpServer::answer(const httplib::Request& request, httplib::Response& response) {
    std::unique_lock lock(mutex_);
    const RecordedRequest recorded = record(request);
    dumpIfAsked(recorded);
    requests_.push_back(recorded);
    ScriptedAnswer next = answers_.empty() ? ScriptedAnswer(404, "no script") : answers_.front();
    if (answers_.size() > 1) {
        answers_.erase(answers_.begin());
    }
    if (next.neverAnswer) {
        stopping_.wait(lock, [this] { return stopped_; });
        return;
    }
    response.status = next.status;
    for (const auto& [name, value] : next.headers) {
        response.set_header(name, value);
    }
    response.set_content(next.body, next.contentType);
}

int closedLoopbackPort() {
    QTcpServer listener;
    listener.listen(QHostAddress::LocalHost);
    const int port = listener.serverPort();
    listener.close();
    return port;
}

} // namespace quillo::test
