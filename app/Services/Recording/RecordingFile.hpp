#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <utility>

struct sf_private_tag;

namespace quillo::app {

// The recording on disk: a WAV file of 16-bit little-endian PCM, mono, written from float
// blocks, mode 0600. The header is completed when the object is destroyed.
class RecordingFile {
public:
    static std::optional<RecordingFile> create(const std::filesystem::path& path, int sampleRate);

    // False when the disk refused the write (the block is lost).
    bool append(std::span<const float> samples);

private:
    struct Closer {
        void operator()(sf_private_tag* file) const;
    };
    // The file's descriptor, closed after libsndfile has finished with it.
    class Descriptor {
    public:
        explicit Descriptor(int fd) : fd_(fd) {}
        Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
        Descriptor& operator=(Descriptor&& other) noexcept {
            std::swap(fd_, other.fd_); // ours closes with `other`
            return *this;
        }
        ~Descriptor();

    private:
        int fd_;
    };
    RecordingFile(Descriptor descriptor, sf_private_tag* file)
        : descriptor_(std::move(descriptor)), file_(file) {}

    Descriptor descriptor_; // declared first: closed last
    std::unique_ptr<sf_private_tag, Closer> file_;
};

} // namespace quillo::app
