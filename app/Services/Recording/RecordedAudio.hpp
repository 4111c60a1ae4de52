#pragma once

#include <cstddef>
#include <vector>

namespace quillo::app {

// A finished recording as the recorder captured it: mono float samples at the capture rate.
struct RecordedAudio {
    std::vector<float> samples;
    double sampleRate = 0;

    double duration() const {
        return sampleRate > 0 ? static_cast<double>(samples.size()) / sampleRate : 0.0;
    }
};

} // namespace quillo::app
