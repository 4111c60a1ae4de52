#pragma once

#include <cstdint>

namespace quillo::speech {

// The model's fixed framing.
struct ASRConstants {
    static constexpr int sampleRate = 16000;
    static constexpr int maxModelSamples = 240000; // one 15 s model window
    static constexpr double maxDurationSeconds = 15.0;
    static constexpr int minimumInputSamples = 16000; // one second: shorter requests are refused
    static constexpr int melHopSize = 160;
    static constexpr int encoderSubsampling = 8;
    static constexpr int samplesPerEncoderFrame = 1280; // 80 ms
    static constexpr int encoderHiddenSize = 1024;
    static constexpr int decoderHiddenSize = 640;
    static constexpr double highWERThreshold = 0.15;

    // Encoder frames covering `samples`, the last one possibly partial.
    static constexpr std::int64_t calculateEncoderFrames(std::int64_t samples) {
        return samples <= 0 ? 0 : (samples + samplesPerEncoderFrame - 1) / samplesPerEncoderFrame;
    }
};

} // namespace quillo::speech
