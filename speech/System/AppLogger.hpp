#pragma once

#include <string>
#include <string_view>

namespace quillo::speech {

// The engine's logger: every line goes to the systemd journal with the subsystem and category
// as fields (SUBSYSTEM=, CATEGORY=), and warnings, errors and faults are also written to
// standard error as "[HH:mm:ss.SSS] [WARN] [Quillo.<category>] <message>". A plain value, safe
// to use from any thread.
class AppLogger {
public:
    enum class Level { debug = 0, info = 1, notice = 2, warning = 3, error = 4, fault = 5 };

    // The subsystem that category-only loggers use; "com.nimbrel" until changed.
    static std::string defaultSubsystem();
    static void setDefaultSubsystem(std::string subsystem);

    explicit AppLogger(std::string category);
    AppLogger(std::string subsystem, std::string category);

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

    void log(Level level, std::string_view message) const;
    void debug(std::string_view message) const { log(Level::debug, message); }
    void info(std::string_view message) const { log(Level::info, message); }
    void notice(std::string_view message) const { log(Level::notice, message); }
    void warning(std::string_view message) const { log(Level::warning, message); }
    void error(std::string_view message) const { log(Level::error, message); }
    void fault(std::string_view message) const { log(Level::fault, message); }

    // Whether warnings and worse are mirrored to standard error (on until turned off). A
    // command-line program that reports failures in its own words turns it off; the journal
    // still gets every line.
    static void setConsoleMirror(bool enabled);

    // "DEBUG", "INFO", "NOTICE", "WARN", "ERROR", "FAULT".
    static std::string_view label(Level level);

    // The standard-error line for a message, ending in a line feed, stamped with the local time.
    std::string consoleLine(Level level, std::string_view message) const;

private:
    void sendToJournal(Level level, std::string_view message) const;
    void writeToConsole(Level level, std::string_view message) const;

    std::string subsystem_;
    std::string category_;
};

} // namespace quillo::speech
