/*
 * Sends log entries to the systemd journal with priority, subsystem and category fields. While the
 * process-wide console mirror is on, warnings, errors and faults are also written to standard
 * error as timestamped lines. A logger built from only a category copies the default subsystem, a
 * process-wide string guarded by a mutex. If a stderr write fails, a notice goes to standard
 * output.
 */
#include "speech/System/AppLogger.hpp"

#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace quillo::speech {
namespace {

// Function-local statics are built on first use, so a logger made during static initialisation
// still finds them.
std::mutex& defaultSubsystemMutex() {
    static std::mutex mutex;
    return mutex;
}

std::string& defaultSubsystemStorage() {
    static std::string subsystem = "com.nimbrel";
    return subsystem;
}

int journalPriority(AppLogger::Level level) {
    switch (level) {
    case AppLogger::Level::debug:
        return LOG_DEBUG;
    case AppLogger::Level::info:
        return LOG_INFO;
    case AppLogger::Level::notice:
        return LOG_NOTICE;
    case AppLogger::Level::warning:
        return LOG_WARNING;
    case AppLogger::Level::error:
        return LOG_ERR;
    case AppLogger::Level::fault:
        return LOG_CRIT;
    }
    // Fallback for a value outside the enumerators.
    return LOG_NOTICE;
}

std::atomic<bool> consoleMirror{true};

bool reachesConsole(AppLogger::Level level) {
    // Relies on the enumerators' order: warning, error and fault compare at or above warning.
    return level >= AppLogger::Level::warning && consoleMirror.load(std::memory_order_relaxed);
}

// "HH:mm:ss.SSS" in local time.
std::string localClockText() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm local{};
    // The reentrant variant, so concurrent loggers do not share the static tm that localtime uses.
    localtime_r(&seconds, &local);
    char text[16];
    // Twelve characters plus the terminator fit in the 16-byte buffer.
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min,
                  local.tm_sec, static_cast<int>(millis));
    return text;
}

// One write per line keeps concurrent lines from interleaving; retry only for short writes.
bool writeAll(int fd, std::string_view text, int& failure) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            // An interrupted write is retried; any other error stops the loop and reports errno.
            if (errno == EINTR) {
                continue;
            }
            failure = errno;
            return false;
        }
        // A partial write advances past the bytes already sent and writes the rest.
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

} // namespace

std::string AppLogger::defaultSubsystem() {
    std::lock_guard lock(defaultSubsystemMutex());
    return defaultSubsystemStorage();
}

void AppLogger::setDefaultSubsystem(std::string subsystem) {
    std::lock_guard lock(defaultSubsystemMutex());
    defaultSubsystemStorage() = std::move(subsystem);
}

// The default subsystem is copied now; a later setDefaultSubsystem does not change this logger.
AppLogger::AppLogger(std::string category)
    : subsystem_(defaultSubsystem()), category_(std::move(category)) {}

AppLogger::AppLogger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void AppLogger::log(Level level, std::string_view message) const {
    sendToJournal(level, message);
    if (reachesConsole(level)) {
        writeToConsole(level, message);
    }
}

void AppLogger::setConsoleMirror(bool enabled) {
    consoleMirror.store(enabled, std::memory_order_relaxed);
}

std::string_view AppLogger::label(Level level) {
    switch (level) {
    case Level::debug:
        return "DEBUG";
    case Level::info:
        return "INFO";
    case Level::notice:
        return "NOTICE";
    case Level::warning:
        return "WARN";
    case Level::error:
        return "ERROR";
    case Level::fault:
        return "FAULT";
    }
    return "NOTICE";
}

std::string AppLogger::consoleLine(Level level, std::string_view message) const {
    const std::string clock = localClockText();
    std::string line;
    line.reserve(clock.size() + category_.size() + message.size() + 32);
    // Produces a line such as "[12:03:04.005] [WARN] [Quillo.Audio] message" with a trailing
    // newline.
    line.append("[").append(clock).append("] [").append(label(level)).append("] [Quillo.");
    line.append(category_).append("] ").append(message).append("\n");
    return line;
}

void AppLogger::sendToJournal(Level level, std::string_view message) const {
    // Without a journal (containers, minimal sessions) the entry is dropped; warnings and worse
    // still reach standard error.
    const int length = static_cast<int>(std::min<std::size_t>(message.size(), 1U << 30));
    sd_journal_send("MESSAGE=%.*s", length, message.data(), "PRIORITY=%i", journalPriority(level),
                    "SUBSYSTEM=%s", subsystem_.c_str(), "CATEGORY=%s", category_.c_str(), nullptr);
}

void AppLogger::writeToConsole(Level level, std::string_view message) const {
    int failure = 0;
    if (!writeAll(STDERR_FILENO, consoleLine(level, message), failure)) {
        const std::string notice =
            std::string("Failed to write to stderr: ") + std::strerror(failure) + "\n";
        int ignored = 0;
        // Whether the notice itself is written is ignored.
        writeAll(STDOUT_FILENO, notice, ignored);
    }
}

} // namespace quillo::speech
