#pragma once

#include "base/Expected.hpp"
#include "speech/Audio/AudioError.hpp"
#include "speech/Audio/AudioFormat.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

namespace quillo::speech {

// An audio file opened for reading as interleaved float frames (WAV, FLAC, Ogg, MP3, ... through
// libsndfile). Opening checks what the rest of the engine relies on: at least one channel, a
// sample rate from 1 kHz to 768 kHz, no more than 2^32 − 1 frames, and no header promising more
// audio than the file holds.
class AudioFileReader {
public:
    static constexpr double minimumSampleRate = 1000;
    static constexpr double maximumSampleRate = 768000;

    static Expected<AudioFileReader, AudioError> open(const std::filesystem::path& file);

    const AudioFormat& format() const { return format_; }
    std::int64_t frames() const { return frames_; }
    std::int64_t position() const { return position_; }
    std::int64_t remaining() const { return frames_ - position_; }

    // Reads min(frameCount, remaining()) frames into `interleaved`, which must hold that many
    // frames; fails when the file ends early or cannot be decoded. Returns the frames read.
    Expected<std::int64_t, AudioError> read(std::span<float> interleaved, std::int64_t frameCount);

    // Releases the library handle.
    struct Closer {
        void operator()(void* file) const;
    };

private:
    AudioFileReader() = default;

    std::unique_ptr<void, Closer> file_;
    std::filesystem::path path_;
    AudioFormat format_;
    std::int64_t frames_ = 0;
    std::int64_t position_ = 0;
};

} // namespace quillo::speech
