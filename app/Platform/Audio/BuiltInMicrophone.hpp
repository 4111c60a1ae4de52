#pragma once

#include "app/Platform/Audio/PulseConnection.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillo::app {

// The machine's maker as the firmware names it ("LENOVO", "Dell Inc."), reduced to the word a
// sound card description would carry ("lenovo", "dell"); empty when unknown or a placeholder.
std::string machineVendorWord(std::string_view firmwareVendor);
std::string readMachineVendorWord(); // from /sys/class/dmi/id/sys_vendor

// A microphone built into the machine: its form factor or active port says internal, or its
// description names "Built-in", "Internal" or the machine's maker. Monitors never qualify.
bool isBuiltInMicrophone(const PulseSourceInfo& source, std::string_view vendorWord);

// The first built-in microphone in list order.
std::optional<std::string> findBuiltInMicrophone(std::span<const PulseSourceInfo> sources,
                                                 std::string_view vendorWord);

} // namespace quillo::app
