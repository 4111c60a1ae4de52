#pragma once

#include <vector>

namespace quillo::speech {

// The TDT decoder's settings; a default-constructed value holds the defaults.
struct TdtConfig {
    bool includeTokenDuration = true;
    int maxSymbolsPerStep = 10; // tokens on one frame before it is forced forward
    std::vector<int> durationBins{0, 1, 2, 3, 4};
    int blankId = 8192;
    int boundarySearchFrames = 20;
    int maxTokensPerChunk = 150;
    int consecutiveBlankLimit = 5;

    static TdtConfig defaultConfig() { return {}; }

    bool operator==(const TdtConfig&) const = default;
};

} // namespace quillo::speech
