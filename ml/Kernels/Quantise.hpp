#pragma once

#include <cstddef>
#include <cstdint>

namespace quillo::ml {

// The largest |x[i]| (NaN ignored), vectorised.
float largestMagnitude(const float* x, std::size_t count) noexcept;

// out[i] = round-to-nearest-even(clamp(x[i] * inverseScale, -127, 127)) as int8, NaN as 0:
// symmetric int8 quantisation with one scale. Vectorised for the CPU it runs on.
void quantiseInt8(const float* x, std::size_t count, float inverseScale, std::int8_t* out) noexcept;

// The scale quantiseInt8 is used with for `x`: max |x| / 127, or 1 for all zeros (or no finite
// largest value), so x ≈ q * scale.
float int8Scale(const float* x, std::size_t count) noexcept;
// The same from the largest magnitude already found.
float int8ScaleFor(float largestMagnitude) noexcept;

} // namespace quillo::ml
