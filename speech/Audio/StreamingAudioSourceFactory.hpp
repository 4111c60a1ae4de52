#pragma once

#include "base/Expected.hpp"
#include "speech/Audio/AudioError.hpp"
#include "speech/Audio/StreamingAudioSampleSource.hpp"
#include "speech/System/AppLogger.hpp"

#include <filesystem>
#include <optional>

namespace quillo::speech {

// A disk-backed source and the seconds it took to make.
struct DiskBackedSourceLoad {
    DiskBackedAudioSampleSource source;
    double loadDuration = 0;
};

// Converts an audio file block by block into mono float samples at a chosen rate, written to a
// raw file "quillo-streaming-<UUID>.raw" in Quillo's private temporary folder and mapped into
// memory, so that long recordings never sit in memory as one array. Memory use stays flat whatever
// the length: one 16 384-frame input block and one output block at a time. A blocking call, meant
// for a worker thread. On failure no file is left behind.
class StreamingAudioSourceFactory {
public:
    static constexpr std::int64_t inputBlockFrames = 16384;

    // `temporaryDirectory` absent: Quillo's private temporary folder (privateTemporaryFolder).
    explicit StreamingAudioSourceFactory(
        std::optional<std::filesystem::path> temporaryDirectory = std::nullopt);

    Expected<DiskBackedSourceLoad, AudioError>
    makeDiskBackedSource(const std::filesystem::path& file, int targetSampleRate) const;

private:
    AppLogger logger_;
    std::optional<std::filesystem::path> temporaryDirectory_;
};

} // namespace quillo::speech
