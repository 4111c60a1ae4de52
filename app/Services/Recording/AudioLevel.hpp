#pragma once

#include <span>

namespace quillo::app {

// The input level of one block for the meter and the silence test: three times the RMS of the
// samples, capped at 1. An empty block has level 0.
float blockLevel(std::span<const float> samples);

} // namespace quillo::app
