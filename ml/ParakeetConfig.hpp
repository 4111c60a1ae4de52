#pragma once

#include <cstdint>
#include <vector>

namespace quillo::ml {

// The hyperparameters of a Parakeet TDT model, read from the checkpoint's configuration and
// stored in every compiled model header. Defaults are those of Parakeet TDT 0.6B v3; tiny test
// models differ in widths and counts only.
struct ParakeetConfig {
    // Front end (log-mel spectrogram).
    std::int32_t sampleRate = 16000;
    std::int32_t melBands = 128;
    std::int32_t fftSize = 512;
    std::int32_t windowLength = 400; // samples
    std::int32_t hopLength = 160;    // samples
    float preemphasis = 0.97f;
    float logGuard = 5.9604644775390625e-8f; // 2^-24, added before the natural log
    bool normalizePerFeature = true;

    // Encoder (FastConformer).
    std::int32_t modelDim = 1024;
    std::int32_t layers = 24;
    std::int32_t heads = 8;
    std::int32_t feedForwardDim = 4096;
    std::int32_t subsamplingFactor = 8;
    std::int32_t subsamplingChannels = 256;
    std::int32_t convKernelSize = 9;
    bool xscaling = false;
    bool useBias = false;

    // Prediction network and joint.
    std::int32_t predHidden = 640;
    std::int32_t predLayers = 2;
    std::int32_t jointHidden = 640;
    std::int32_t vocabularySize = 8192; // real tokens; the blank id equals this
    std::vector<std::int32_t> durations{0, 1, 2, 3, 4};
    std::int32_t maxSymbolsPerStep = 10;

    std::int32_t blankId() const noexcept { return vocabularySize; }
    std::int32_t jointWidth() const noexcept {
        return vocabularySize + 1 + static_cast<std::int32_t>(durations.size());
    }
};

} // namespace quillo::ml
