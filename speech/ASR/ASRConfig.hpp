#pragma once

#include "speech/ASR/TDT/TdtConfig.hpp"

namespace quillo::speech {

// The engine configuration; a default-constructed value holds the defaults.
struct ASRConfig {
    int sampleRate = 16000;
    TdtConfig tdtConfig{};
    bool streamingEnabled = true;
    int streamingThreshold = 480000; // samples at sampleRate: 30 s

    static ASRConfig defaultConfig() { return {}; }

    bool operator==(const ASRConfig&) const = default;
};

} // namespace quillo::speech
