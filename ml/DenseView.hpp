#pragma once

#include "ml/MultiArray.hpp"

#include <span>
#include <vector>

namespace quillo::ml {

// A network computes on dense row-major floats. These give it the array's own memory when the
// array already is dense float32 (no copy), and a workspace otherwise.

// The elements of `array` as dense floats.
std::span<const float> denseFloats(const MultiArray& array, std::vector<float>& workspace);

// Where to write the elements of `array`; pass the result to commitDense afterwards.
std::span<float> denseTarget(MultiArray& array, std::vector<float>& workspace);
// Moves what was written into a workspace target into the array (nothing when it was direct).
void commitDense(MultiArray& array, std::span<const float> written);

} // namespace quillo::ml
