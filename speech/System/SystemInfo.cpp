/*
 * Builds a one-line host description from uname, sysconf, the compile-time architecture and a CPU
 * name taken from /proc/cpuinfo or the device-tree model, and logs it at most once per process.
 * The parsing helpers work on text already read, so chipName and formatMemory can take sample file
 * contents while summary does the reading. An unreadable file reads as empty text, which sends
 * chipName to its fallbacks.
 */
#include "speech/System/SystemInfo.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>

namespace quillo::speech {
namespace {

// The architecture this engine was built for.
constexpr std::string_view builtArchitecture() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#elif defined(__i386__)
    return "i386";
#elif defined(__arm__)
    return "arm";
#else
    return "unknown";
#endif
}

std::string readWholeFile(const char* path) {
    std::string text;
    // A missing or unreadable file gives an empty string; reading in chunks until fread returns
    // nothing needs no file size, which /proc files report as zero.
    if (std::FILE* file = std::fopen(path, "rb")) {
        char chunk[4096];
        for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) {
            text.append(chunk, n);
        }
        std::fclose(file);
    }
    return text;
}

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    // last exists whenever first does, so the slice is at least one character long.
    return text.substr(first, last - first + 1);
}

// The value of the first "key : value" line whose key is `key`.
std::string_view cpuinfoField(std::string_view cpuinfo, std::string_view key) {
    while (!cpuinfo.empty()) {
        const auto end = cpuinfo.find('\n');
        const std::string_view line = cpuinfo.substr(0, end);
        // A final line without a line feed is still checked.
        cpuinfo = end == std::string_view::npos ? std::string_view{} : cpuinfo.substr(end + 1);
        const auto colon = line.find(':');
        // Keys are compared after trimming, since cpuinfo pads them with tabs before the colon.
        if (colon != std::string_view::npos && trim(line.substr(0, colon)) == key) {
            return trim(line.substr(colon + 1));
        }
    }
    return {};
}

std::atomic<bool> didLog{false};

} // namespace

std::string SystemInfo::chipName(std::string_view cpuinfo, std::string_view deviceTreeModel) {
    // The first key with a non-empty value wins, so a field that is present but empty falls
    // through to the next key.
    for (const std::string_view key : {"model name", "Hardware", "Processor", "cpu model"}) {
        const std::string_view value = cpuinfoField(cpuinfo, key);
        if (!value.empty()) {
            return std::string(value);
        }
    }
    // The device-tree model is NUL-terminated.
    const std::string_view model = trim(deviceTreeModel.substr(0, deviceTreeModel.find('\0')));
    return model.empty() ? "UnknownChip" : std::string(model);
}

std::string SystemInfo::formatMemory(std::uint64_t bytes) {
    static constexpr std::array<const char*, 5> units{"KiB", "MiB", "GiB", "TiB", "PiB"};
    // Example: 1536 bytes is 1.5 after one division and prints "1.5 KiB"; 3·2^30 bytes goes
    // 3145728 KiB, 3072 MiB, 3.0 GiB. The loop stops at PiB, so anything larger prints as
    // thousands of PiB.
    if (bytes < 1024) {
        return std::to_string(bytes) + " bytes";
    }
    double value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    while (value >= 1024.0 && unit + 1 < units.size()) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

std::string SystemInfo::summary() {
    utsname host{};
    const std::string release = uname(&host) == 0 ? host.release : "unknown";
    // Online and configured counts differ when some cores are offline; both are shown as
    // online/configured.
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    const long configured = sysconf(_SC_NPROCESSORS_CONF);
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    // Memory is 0 when sysconf cannot tell, which prints as "0 bytes".
    const std::uint64_t memory =
        pages > 0 && pageSize > 0
            ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize)
            : 0;
    return "Linux " + release + ", arch=" + std::string(builtArchitecture()) + ", chip=" +
           chipName(readWholeFile("/proc/cpuinfo"), readWholeFile("/proc/device-tree/model")) +
           ", cores=" + std::to_string(online) + "/" + std::to_string(configured) +
           ", mem=" + formatMemory(memory);
}

void SystemInfo::logOnce(const AppLogger& logger) {
    // exchange lets only the first caller, from any thread, log; every later call returns at once.
    if (!didLog.exchange(true)) {
        logger.info("Host environment: " + summary());
    }
}

} // namespace quillo::speech
