#pragma once

#include "base/Expected.hpp"
#include "speech/Audio/AudioError.hpp"
#include "speech/Audio/AudioFormat.hpp"
#include "speech/Audio/PcmBuffer.hpp"
#include "speech/System/AppLogger.hpp"

#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace quillo::speech {

// Turns whole audio files and buffers into one array of float samples in the target format
// (mono 16 kHz unless told otherwise), channel 0 of the converted audio. Mono and stereo input
// go through a proper resampler (stereo is averaged to mono); three or more channels are
// averaged and resampled by linear interpolation. Blocking calls, meant for a worker thread;
// the converter keeps no state between them.
class AudioConverter {
public:
    explicit AudioConverter(std::optional<AudioFormat> targetFormat = std::nullopt,
                            bool debug = false);

    const AudioFormat& targetFormat() const { return targetFormat_; }

    // Decodes the whole file and converts it.
    Expected<std::vector<float>, AudioError>
    resampleAudioFile(const std::filesystem::path& file) const;
    Expected<std::vector<float>, AudioError> resampleBuffer(const PcmBuffer& buffer) const;
    // Mono samples at `sampleRate` to the target rate.
    Expected<std::vector<float>, AudioError> resample(std::span<const float> samples,
                                                      double sampleRate) const;

private:
    Expected<std::vector<float>, AudioError> convertBuffer(const PcmBuffer& buffer,
                                                           const AudioFormat& out) const;
    Expected<std::vector<float>, AudioError> linearResample(const PcmBuffer& buffer,
                                                            const AudioFormat& out) const;

    AppLogger logger_;
    AudioFormat targetFormat_;
    bool debug_;
};

} // namespace quillo::speech
