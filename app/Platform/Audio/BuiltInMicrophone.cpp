/*
 * Finds the machine's built-in microphone among the sound server's sources. It checks the source's
 * form factor, its active port and its description, and matches the firmware vendor word read from
 * sysfs. Every comparison is made on lowercased copies, so case never matters.
 */
#include "app/Platform/Audio/BuiltInMicrophone.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>

namespace quillo::app {
namespace {

std::string lowered(std::string_view text) {
    std::string result(text);
    std::ranges::transform(result, result.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

bool contains(std::string_view haystack, std::string_view needle) {
    // An empty needle never matches, so an unknown vendor word cannot make every description
    // qualify.
    return !needle.empty() && haystack.find(needle) != std::string_view::npos;
}

} // namespace

std::string machineVendorWord(std::string_view firmwareVendor) {
    const std::string vendor = lowered(firmwareVendor);
    // Firmware fills the field with these when the maker did not.
    constexpr std::array placeholders{
        "to be filled", "system manufacturer", "default string", "not specified", "o.e.m", "oem"};
    // A placeholder found anywhere in the value means no usable vendor, so nothing is returned.
    for (const char* placeholder : placeholders) {
        if (contains(vendor, placeholder)) {
            return {};
        }
    }
    // The word runs from the first letter or digit up to the next character that is neither
    // alphanumeric nor '-': "Dell Inc." lowers to "dell inc." and gives "dell".
    const auto begin =
        std::ranges::find_if(vendor, [](unsigned char c) { return std::isalnum(c); });
    const auto end = std::find_if(begin, vendor.end(),
                                  [](unsigned char c) { return std::isalnum(c) == 0 && c != '-'; });
    std::string word(begin, end);
    // One-character words are dropped, since they would match almost any description.
    return word.size() >= 2 ? word : std::string{};
}

std::string readMachineVendorWord() {
    std::ifstream file("/sys/class/dmi/id/sys_vendor");
    std::string line;
    // If the file cannot be opened, line stays empty and the result is an empty word.
    std::getline(file, line);
    return machineVendorWord(line);
}

bool isBuiltInMicrophone(const PulseSourceInfo& source, std::string_view vendorWord) {
    if (source.isMonitor) {
        return false;
    }
    const std::string description = lowered(source.description);
    return lowered(source.formFactor) == "internal" ||
           contains(lowered(source.activePort), "internal") || contains(description, "built-in") ||
           contains(description, "internal") || contains(description, lowered(vendorWord));
}

std::optional<std::string> findBuiltInMicrophone(std::span<const PulseSourceInfo> sources,
                                                 std::string_view vendorWord) {
    // The first match in list order wins, so the server's ordering decides between several
    // internal inputs.
    const auto found = std::ranges::find_if(sources, [&](const PulseSourceInfo& source) {
        return isBuiltInMicrophone(source, vendorWord);
    });
    if (found == sources.end()) {
        return std::nullopt;
    }
    return found->name;
}

} // namespace quillo::app
