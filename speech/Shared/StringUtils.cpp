/*
 * Formats floats and doubles as the shortest text that reads back to the same value, always with a
 * decimal point or exponent. It also widens a float to the double its shortest decimal text
 * denotes, for JSON output.
 */
#include "speech/Shared/StringUtils.hpp"

#include <array>
#include <charconv>
#include <cmath>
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
    // 3.0f formats as "3" and becomes "3.0"; "1e+20" already has an exponent and is kept.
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
    // 0.1f widened directly is 0.100000001490116…; read back from its text "0.1", it becomes the
    // double 0.1.
    double widened = static_cast<double>(value);
    if (ec == std::errc{}) {
        std::from_chars(buffer.data(), end, widened);
    }
    return widened;
}

} // namespace quillo::speech
