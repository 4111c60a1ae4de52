/*
 * Tests SystemInfo's pure helpers on fixed inputs, and checks the live host summary by shape
 * alone. chipName takes the cpuinfo text and the device-tree model as strings, so no system files
 * are needed.
 */
#include "speech/System/SystemInfo.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace quillo::speech {
namespace {

TEST(SystemInfoTest, ChipComesFromTheFirstSourceThatNamesIt) {
    struct Case {
        const char* what;
        std::string cpuinfo;
        std::string deviceTreeModel;
        std::string chip;
    };
    // The cases show the order of precedence. cpuinfo's "model name" or "Hardware" line wins over
    // the device-tree model. The model is used only when cpuinfo names nothing, and its trailing
    // NUL is dropped. With nothing at all, the result is UnknownChip. The length-17 constructor
    // keeps that NUL inside the string.
    const Case cases[] = {
        {"x86 model name",
         "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) "
         "Xeon(R) Platinum 8480C\nflags\t: fpu\n",
         "", "Intel(R) Xeon(R) Platinum 8480C"},
        {"arm Hardware line", "processor\t: 0\nBogoMIPS\t: 108.00\nHardware\t: BCM2835\n",
         "Raspberry Pi 4 Model B", "BCM2835"},
        {"device tree when cpuinfo names nothing", "processor\t: 0\nBogoMIPS\t: 48.00\n",
         std::string("Pine64 PinePhone\0", 17), "Pine64 PinePhone"},
        {"nothing readable", "", "", "UnknownChip"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SystemInfo::chipName(c.cpuinfo, c.deviceTreeModel), c.chip) << c.what;
    }
}

TEST(SystemInfoTest, MemoryIsShownInBinaryUnits) {
    // Values under 1024 are shown as plain bytes with no decimals.
    EXPECT_EQ(SystemInfo::formatMemory(900), "900 bytes");
    // 512 << 20 is exactly 512 MiB.
    EXPECT_EQ(SystemInfo::formatMemory(512ULL << 20), "512.0 MiB");
    // 25125281792 / 2^30 is about 23.3997, which rounds to one decimal as 23.4.
    EXPECT_EQ(SystemInfo::formatMemory(25125281792ULL), "23.4 GiB");
}

TEST(SystemInfoTest, SummaryDescribesThisHost) {
    const std::string summary = SystemInfo::summary();
    // Host values vary, so the regex checks only the layout of the fields.
    EXPECT_TRUE(std::regex_match(
        summary, std::regex(R"(Linux \S+, arch=\w+, chip=.+, cores=\d+/\d+, mem=[\d.]+ \w+)")))
        << summary;
}

} // namespace
} // namespace quillo::speech
