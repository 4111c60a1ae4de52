#pragma once

#include "speech/System/AppLogger.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace quillo::speech {

// A one-line description of the host for the log, such as
// "Linux 6.1.0-18-amd64, arch=x86_64, chip=Intel(R) Xeon(R) ..., cores=2/2, mem=23.4 GiB".
class SystemInfo {
public:
    static std::string summary();

    // Logs "Host environment: " + summary() at info level, once per process.
    static void logOnce(const AppLogger& logger);

    // The pieces, exposed so that their fallbacks can be checked against sample host files.
    // The CPU model from /proc/cpuinfo text ("model name", else "Hardware", "Processor" or
    // "cpu model"), else the device-tree model, else "UnknownChip".
    static std::string chipName(std::string_view cpuinfo, std::string_view deviceTreeModel);
    // Bytes in binary units with one decimal: "23.4 GiB", "512.0 MiB", "900 bytes".
    static std::string formatMemory(std::uint64_t bytes);
};

} // namespace quillo::speech
