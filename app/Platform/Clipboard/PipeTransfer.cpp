/*
 * Moves clipboard bytes through pipes in both directions without letting a slow peer stall Quillo
 * for long. PipeWriter makes its descriptor non-blocking, writes what fits, and lets a write
 * notifier resume it until every byte is out or the reader is gone. It then closes the pipe,
 * reports the outcome and schedules its own deletion. readPipeWithin polls and drains a
 * non-blocking descriptor until end-of-file, an error or the time limit, and closes it in every
 * case.
 */
#include "app/Platform/Clipboard/PipeTransfer.hpp"

#include <QElapsedTimer>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

namespace quillo::app {

// The writer is not returned: the parent owns it until it deletes itself, and deleting the parent
// first ends the transfer through the destructor's close.
void PipeWriter::start(int fd, QByteArray data, QObject* parent, Done done) {
    new PipeWriter(fd, std::move(data), parent, std::move(done)); // owned by parent until done
}

PipeWriter::PipeWriter(int fd, QByteArray data, QObject* parent, Done done)
    : QObject(parent), fd_(fd), data_(std::move(data)), notifier_(fd, QSocketNotifier::Write),
      done_(std::move(done)) {
    (void)fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    connect(&notifier_, &QSocketNotifier::activated, this, [this] { writeSome(); });
    // The first write runs inside the constructor, so a short text can finish, and call done,
    // before start returns.
    writeSome();
}

PipeWriter::~PipeWriter() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// A zero return or any other error ends the loop as though the reader had left; done then gets
// false because written_ falls short. An empty text closes at once and reports true.
void PipeWriter::writeSome() {
    while (written_ < data_.size()) {
        const ssize_t n = ::write(fd_, data_.constData() + written_,
                                  static_cast<size_t>(data_.size() - written_));
        if (n > 0) {
            written_ += n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            return; // the notifier calls again once the reader has made room
        } else {
            break; // the reader went away
        }
    }
    // Closed before the news, so the reader sees the end of the text by then.
    notifier_.setEnabled(false);
    ::close(std::exchange(fd_, -1));
    if (done_) {
        done_(written_ == data_.size());
    }
    deleteLater();
}

std::optional<QByteArray> readPipeWithin(int fd, std::chrono::milliseconds limit) {
    (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    QByteArray data;
    QElapsedTimer elapsed;
    elapsed.start();
    bool complete = false;
    bool failed = false;
    // Each poll waits only for the time left, so the total wait stays within the limit; for
    // example, with a 1000 ms limit and 300 ms used, the poll waits 700 ms.
    while (!complete && !failed && elapsed.elapsed() < limit.count()) {
        pollfd readable{fd, POLLIN, 0};
        if (::poll(&readable, 1, static_cast<int>(limit.count() - elapsed.elapsed())) < 0 &&
            errno != EINTR) {
            break;
        }
        std::array<char, 4096> buffer{};
        for (;;) {
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n > 0) {
                data.append(buffer.data(), n);
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                break; // wait for more
            } else {
                complete = n == 0; // the sender closed its end, or the pipe failed
                failed = n < 0;
                break;
            }
        }
    }
    ::close(fd);
    // A timeout or failure discards whatever arrived, even a partial text.
    if (!complete) {
        return std::nullopt;
    }
    return data;
}

} // namespace quillo::app
