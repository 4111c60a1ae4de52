#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>

struct sf_private_tag;

namespace quillo::app {

// The recording on disk: a WAV file of 16-bit little-endian PCM, mono, written from float
// blocks. The header is completed when the object is destroyed.
class RecordingFile {
public:
    static std::optional<RecordingFile> create(const std::filesystem::path& path, int sampleRate);

    // False when the disk refused the write (the block is lost).
    bool append(std::span<const float> samples);

private:
    struct Closer {
        void operator()(sf_private_tag* file) const;
    };
    explicit RecordingFile(sf_private_tag* file) : file_(file) {}

    std::unique_ptr<sf_private_tag, Closer> file_;
};

} // namespace quillo::app
