/*
 * Formatting helpers: the shortest round-trip text of floats and doubles through std::to_chars, a
 * double that prints like a given float, and random version-4 UUIDs from std::random_device.
 */
#include "speech/System/StringUtils.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string_view>

namespace quillo::speech {
namespace {

template <typename Real>
std::string shortestText(Real value) {
    if (std::isnan(value)) {
        return "nan";
    }
    if (std::isinf(value)) {
        return value > 0 ? "inf" : "-inf";
    }
    std::array<char, 64> buffer{};
    const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    std::string text(buffer.data(), ec == std::errc{} ? end : buffer.data());
    // Integral values such as 44100 print without a point, so ".0" is added; "1e+20" already has
    // an exponent and is left alone.
    if (text.find_first_of(".e") == std::string::npos) {
        text += ".0";
    }
    return text;
}

} // namespace

std::string formatDouble(double value) {
    return shortestText(value);
}

std::string formatFloat(float value) {
    return shortestText(value);
}

double jsonNumber(float value) {
    if (!std::isfinite(value)) {
        return static_cast<double>(value);
    }
    std::array<char, 64> buffer{};
    const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    // Reading the float's shortest text back as a double gives the double nearest that decimal:
    // 0.9f widens to 0.89999997615814209 but reads back as 0.9.
    double widened = static_cast<double>(value);
    if (ec == std::errc{}) {
        std::from_chars(buffer.data(), end, widened);
    }
    return widened;
}

std::string randomUuidString() {
    std::random_device entropy; // the kernel's random source on Linux
    std::array<std::uint8_t, 16> bytes{};
    // Four 32-bit draws fill the 16 bytes, low byte of each word first.
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        const std::uint32_t word = entropy();
        for (std::size_t j = 0; j < 4; ++j) {
            bytes[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
        }
    }
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40); // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Dashes go before bytes 4, 6, 8 and 10, giving the 8-4-4-4-12 layout of 36 upper-case hex
        // characters.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text += '-';
        }
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02X", bytes[i]);
        text += pair;
    }
    return text;
}

} // namespace quillo::speech
