/*
 * Asks sway over its IPC socket which node has keyboard focus and, when that node is a window,
 * what it is. focused reads the socket path from SWAYSOCK. askForTree sends one GET_TREE request
 * and reads the framed reply under a single deadline. focusInTree walks the parsed JSON depth
 * first to the node marked focused. The socket is non-blocking and every read and write waits
 * through poll against that deadline, so an unresponsive sway costs at most the given limit.
 */
#include "app/Platform/Wayland/SwayIpc.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtDebug>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace quillo::app {

namespace {

// Each message is this 6-byte string without its terminating zero, then a 32-bit payload length
// and a 32-bit type in the machine's byte order: 14 bytes of header.
constexpr char magic[] = "i3-ipc"; // sway speaks i3's IPC
constexpr std::size_t magicSize = sizeof magic - 1;
constexpr std::uint32_t getTree = 4;
// A tree of a busy desktop is tens of kilobytes; anything past this is not a reply of sway's.
constexpr std::uint32_t largestReply = 16 * 1024 * 1024;

class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// The time left is truncated to whole milliseconds, so less than 1 ms left counts as expired. A
// timeout, a poll error, or revents without the asked event all give false.
bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
        return false;
    }
    pollfd entry{fd, events, 0};
    return ::poll(&entry, 1, static_cast<int>(left.count())) == 1 && (entry.revents & events);
}

bool sendAll(int fd, const char* data, std::size_t size,
             std::chrono::steady_clock::time_point deadline) {
    while (size > 0) {
        if (!waitFor(fd, POLLOUT, deadline)) {
            return false;
        }
        // MSG_NOSIGNAL turns a peer that has closed into an error return instead of a SIGPIPE that
        // would end the process.
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool receiveAll(int fd, char* data, std::size_t size,
                std::chrono::steady_clock::time_point deadline) {
    while (size > 0) {
        if (!waitFor(fd, POLLIN, deadline)) {
            return false;
        }
        const ssize_t got = ::recv(fd, data, size, 0);
        // 0 means sway closed the socket before the full count arrived; it is treated as a
        // failure, like an error.
        if (got <= 0) {
            return false;
        }
        data += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

// The reply to GET_TREE, or nothing.
std::optional<QByteArray> askForTree(const QByteArray& path, std::chrono::milliseconds limit) {
    sockaddr_un address{};
    // Value-initialising the address leaves sun_path zeroed, and the path needs one byte for its
    // terminating zero, so a path as long as sun_path is refused.
    if (path.isEmpty() || static_cast<std::size_t>(path.size()) >= sizeof address.sun_path) {
        return std::nullopt;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
    const Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // A non-blocking connect may still be in progress. The first POLLOUT wait in sendAll covers
    // its completion, and a connect that failed then shows up as a send error.
    if (socket.fd() < 0 ||
        (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
         errno != EINPROGRESS)) {
        return std::nullopt;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::array<char, magicSize + 8> header{};
    std::memcpy(header.data(), magic, magicSize);
    // The request has an empty payload: length 0, type GET_TREE. The reply's header is read back
    // into the same 14 bytes.
    const std::uint32_t empty = 0;
    std::memcpy(header.data() + magicSize, &empty, 4);
    std::memcpy(header.data() + magicSize + 4, &getTree, 4);
    if (!sendAll(socket.fd(), header.data(), header.size(), deadline) ||
        !receiveAll(socket.fd(), header.data(), header.size(), deadline) ||
        std::memcmp(header.data(), magic, magicSize) != 0) {
        return std::nullopt;
    }
    std::uint32_t size = 0;
    std::uint32_t type = 0;
    std::memcpy(&size, header.data() + magicSize, 4);
    std::memcpy(&type, header.data() + magicSize + 4, 4);
    // A reply of another type, or a length over 16 MiB, is refused before anything is allocated.
    if (type != getTree || size > largestReply) {
        return std::nullopt;
    }
    QByteArray reply(static_cast<qsizetype>(size), '\0');
    if (!receiveAll(socket.fd(), reply.data(), size, deadline)) {
        return std::nullopt;
    }
    return reply;
}

// The focused node under `node`, depth first; null when none is.
std::optional<QJsonObject> focusedNode(const QJsonObject& node) {
    // Depth first, tiled children before floating ones; the first node whose focused is true wins.
    if (node.value("focused").toBool()) {
        return node;
    }
    for (const char* children : {"nodes", "floating_nodes"}) {
        for (const QJsonValue& child : node.value(children).toArray()) {
            if (auto found = focusedNode(child.toObject())) {
                return found;
            }
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<SwayIpc::Focus> SwayIpc::focusInTree(const QByteArray& json) {
    const QJsonDocument tree = QJsonDocument::fromJson(json);
    if (!tree.isObject()) {
        return std::nullopt;
    }
    Focus focus;
    const auto node = focusedNode(tree.object());
    // A valid tree with no focused node gives a default Focus, while JSON that is not an object
    // gives nothing.
    if (!node) {
        return focus;
    }
    const QString type = node->value("type").toString();
    // Only con and floating_con count as windows; a focused workspace or output returns without
    // names.
    focus.window = type == QLatin1String("con") || type == QLatin1String("floating_con");
    if (!focus.window) {
        return focus;
    }
    // A native Wayland client has an app_id, which fills both fields. An X11 client has none, so
    // its WM_CLASS instance and class from window_properties are used.
    const QString appId = node->value("app_id").toString();
    const QJsonObject x11 = node->value("window_properties").toObject();
    focus.instance = appId.isEmpty() ? x11.value("instance").toString() : appId;
    focus.className = appId.isEmpty() ? x11.value("class").toString() : appId;
    return focus;
}

std::optional<SwayIpc::Focus> SwayIpc::focused(std::chrono::milliseconds limit) {
    // When SWAYSOCK is unset, nothing is tried and nothing is logged, unlike a request that fails.
    const QByteArray path = qgetenv("SWAYSOCK");
    if (path.isEmpty()) {
        return std::nullopt;
    }
    const auto reply = askForTree(path, limit);
    if (!reply) {
        qWarning("Quillo: sway did not say which window has the keyboard; pasting with Ctrl+V");
        return std::nullopt;
    }
    return focusInTree(*reply);
}

} // namespace quillo::app
