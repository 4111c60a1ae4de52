/*
 * Reduces a block of samples to one level between 0 and 1.
 */
#include "app/Services/Recording/AudioLevel.hpp"

#include <algorithm>
#include <cmath>

namespace quillo::app {

float blockLevel(std::span<const float> samples) {
    if (samples.empty()) {
        return 0.0f;
    }
    // The squares are summed in double so long blocks lose no precision.
    double sumOfSquares = 0;
    for (const float sample : samples) {
        sumOfSquares += static_cast<double>(sample) * sample;
    }
    const double rms = std::sqrt(sumOfSquares / static_cast<double>(samples.size()));
    // For example, samples that are all ±0.2 give an RMS of 0.2 and a level of 0.6. Any RMS above
    // one third is capped at 1.
    return static_cast<float>(std::min(3.0 * rms, 1.0));
}

} // namespace quillo::app
