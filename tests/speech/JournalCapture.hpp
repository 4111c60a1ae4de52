/*
 * Runs a callable in a forked child that has its own mount namespace, with a tmpfs over /run and a
 * Unix datagram socket bound at the journal's socket path, so journal messages the callable sends
 * arrive there. When the callable returns, the child drains the datagrams already queued and
 * forwards each one through a pipe as a 32-bit length followed by its bytes. A setup failure
 * travels the same way, as one frame that starts with "!". The parent reads the pipe until
 * end-of-file, reaps the child, and then unframes each datagram and parses it into a name-to-value
 * map.
 */
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace quillo::speech::testing {

using JournalEntry = std::map<std::string, std::string>;

struct JournalCapture {
    std::vector<JournalEntry> entries;
    std::string setupFailure; // set when the private journal could not be made (no privileges)
};

namespace detail {

// Parses one datagram of the journal's native protocol: "NAME=value\n" fields, or
// "NAME\n" + 64-bit little-endian length + bytes + "\n" for values with line feeds.
inline JournalEntry parseDatagram(std::string_view data) {
    JournalEntry entry;
    while (!data.empty()) {
        const auto lineEnd = data.find('\n');
        const auto equals = data.find('=');
        // The plain NAME=value form applies only when a '=' comes before the field's line feed;
        // otherwise the field uses the length-prefixed form, whose binary value may itself contain
        // a '=' further on.
        if (equals != std::string_view::npos && equals < lineEnd) {
            entry[std::string(data.substr(0, equals))] =
                std::string(data.substr(equals + 1, lineEnd - equals - 1));
            data =
                lineEnd == std::string_view::npos ? std::string_view{} : data.substr(lineEnd + 1);
            continue;
        }
        const std::string name(data.substr(0, lineEnd));
        std::uint64_t size = 0;
        std::memcpy(&size, data.data() + lineEnd + 1, sizeof size);
        entry[name] = std::string(data.substr(lineEnd + 1 + sizeof size, size));
        // Skips the name's line feed, the 8-byte length, the value and its closing line feed: for
        // a 3-byte value that is 1 + 8 + 3 + 1 = 13 bytes after the name.
        data = data.substr(lineEnd + 1 + sizeof size + size + 1);
    }
    return entry;
}

inline void writeAllTo(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    // Loops because write may take only part of the bytes; an error or a zero-byte write ends the
    // loop silently, so the reader just sees shorter data.
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n <= 0) {
            return;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
}

} // namespace detail

// Runs `body` in a child process that has its own private /run with a journal socket of ours
// bound at /run/systemd/journal/socket, and returns every entry the child sent there. The real
// libsystemd client does the sending; only the receiving end is ours.
inline JournalCapture captureJournal(const std::function<void()>& body) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        return {{}, std::strerror(errno)};
    }
    const pid_t child = fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        const int out = pipeFds[1];
        auto fail = [out](const char* step) {
            const std::string text = std::string("!") + step + ": " + std::strerror(errno);
            const std::uint32_t size = static_cast<std::uint32_t>(text.size());
            detail::writeAllTo(out, &size, sizeof size);
            detail::writeAllTo(out, text.data(), text.size());
            _exit(0);
        };
        if (unshare(CLONE_NEWNS) != 0) {
            fail("unshare");
        }
        // Marks every mount private so the tmpfs mounted next stays inside the new namespace and
        // never covers the parent's /run.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            fail("mount private");
        }
        if (mount("tmpfs", "/run", "tmpfs", 0, "size=1m") != 0) {
            fail("mount tmpfs");
        }
        mkdir("/run/systemd", 0755);
        mkdir("/run/systemd/journal", 0755);
        const int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, "/run/systemd/journal/socket");
        if (sock < 0 || bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            fail("bind");
        }
        body();
        std::vector<char> buffer(1 << 20);
        for (;;) {
            // Non-blocking, so only the datagrams already queued when body returns are collected;
            // the first recv that finds nothing ends the loop.
            const ssize_t n = recv(sock, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n < 0) {
                break;
            }
            const auto size = static_cast<std::uint32_t>(n);
            detail::writeAllTo(out, &size, sizeof size);
            detail::writeAllTo(out, buffer.data(), size);
        }
        _exit(0);
    }
    ::close(pipeFds[1]);
    std::string all;
    char chunk[4096];
    for (ssize_t n; (n = ::read(pipeFds[0], chunk, sizeof chunk)) > 0;) {
        all.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);

    JournalCapture capture;
    std::string_view rest(all);
    while (rest.size() >= sizeof(std::uint32_t)) {
        std::uint32_t size = 0;
        std::memcpy(&size, rest.data(), sizeof size);
        const std::string_view datagram = rest.substr(sizeof size, size);
        rest = rest.substr(std::min(rest.size(), sizeof size + size));
        if (datagram.starts_with("!")) {
            capture.setupFailure = std::string(datagram.substr(1));
        } else {
            capture.entries.push_back(detail::parseDatagram(datagram));
        }
    }
    return capture;
}

} // namespace quillo::speech::testing
