// Feeds arbitrary bytes as an audio file (WAV, FLAC, Ogg and whatever else libsndfile reads) to
// both conversions the engine uses: the whole-file one and the disk-backed streaming one. Either
// ends in samples or a typed error; the samples are finite and a streaming failure leaves no
// buffer file behind.

#include "speech/Audio/AudioConverter.hpp"
#include "speech/Audio/StreamingAudioSourceFactory.hpp"
#include "speech/System/AppLogger.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace {

// An in-memory file with a path, so the readers open it as they open a user's file.
class MemoryFile {
public:
    MemoryFile() : fd_(::memfd_create("quillo-fuzz-audio", MFD_CLOEXEC)) {}
    ~MemoryFile() { ::close(fd_); }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    std::filesystem::path fill(const std::uint8_t* data, std::size_t size) const {
        (void)::ftruncate(fd_, 0);
        (void)::pwrite(fd_, data, size, 0);
        return "/proc/self/fd/" + std::to_string(fd_);
    }

private:
    int fd_;
};

const std::filesystem::path& bufferFolder() {
    static const std::filesystem::path folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "quillo-fuzz-XXXXXX");
        return std::filesystem::path(::mkdtemp(pattern.data()));
    }();
    return folder;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quillo::speech::AppLogger::setConsoleMirror(false); // every rejected input logs an error
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const MemoryFile file;
    const auto path = file.fill(data, size);

    if (auto samples = quillo::speech::AudioConverter().resampleAudioFile(path)) {
        for (const float sample : *samples) {
            if (!std::isfinite(sample)) {
                __builtin_trap();
            }
        }
    }

    const auto made = quillo::speech::StreamingAudioSourceFactory(bufferFolder())
                          .makeDiskBackedSource(path, 16000);
    if (!made && !std::filesystem::is_empty(bufferFolder())) {
        __builtin_trap(); // a failed conversion left its buffer behind
    }
    return 0;
}
