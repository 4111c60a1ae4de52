#pragma once

#include <QByteArray>
#include <QObject>
#include <QSocketNotifier>

#include <chrono>
#include <functional>
#include <optional>

namespace quillo::app {

// Writes one text to a pasting application's pipe without blocking the main thread, then closes
// it; the clipboard backends serve their text this way. It deletes itself when done, after
// telling `done` whether every byte went out.
class PipeWriter final : public QObject {
public:
    using Done = std::function<void(bool complete)>;

    // Takes ownership of fd. The writer lives as a child of parent until it finishes.
    static void start(int fd, QByteArray data, QObject* parent, Done done = {});

    ~PipeWriter() override;
    PipeWriter(const PipeWriter&) = delete;
    PipeWriter& operator=(const PipeWriter&) = delete;

private:
    PipeWriter(int fd, QByteArray data, QObject* parent, Done done);
    void writeSome();

    int fd_;
    QByteArray data_;
    qsizetype written_ = 0;
    QSocketNotifier notifier_;
    Done done_;
};

// Reads a pipe to its end, waiting no longer than the limit in all (an application holding the
// clipboard that stops sending must not hang Quillo). Nothing when the sender did not finish
// in time or the pipe failed. Closes fd.
std::optional<QByteArray> readPipeWithin(int fd, std::chrono::milliseconds limit);

} // namespace quillo::app
