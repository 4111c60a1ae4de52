#pragma once

#include <string>

namespace quillo::speech {

// Shortest text that reads back as the same double, always with a decimal point or exponent:
// 44100 -> "44100.0", 0.5 -> "0.5". Log lines print rates and ratios this way.
std::string formatDouble(double value);

// The same for a float, so 0.9f prints as "0.9" rather than its widened double.
std::string formatFloat(float value);

// The double that prints as the float's shortest text (0.9f -> 0.9): how single-precision
// values are written to JSON, as a reader in any language expects.
double jsonNumber(float value);

// A fresh random (version 4) UUID in upper-case text form:
// "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
std::string randomUuidString();

} // namespace quillo::speech
