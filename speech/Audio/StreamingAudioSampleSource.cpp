/*
 * Implements the sample sources: an in-memory array and a raw float file mapped read-only with
 * mmap. Both copy through copyRange, which clamps the offset, count and destination size so a copy
 * never leaves either span. The disk source keeps its path, mapped address and byte size in a heap
 * Mapping, so moving a source only moves that pointer. The Mapping's destructor unmaps the memory
 * and deletes the file unless cleanup already removed it.
 */
#include "speech/Audio/StreamingAudioSampleSource.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quillo::speech {

void StreamingAudioSampleSource::copyRange(std::span<const float> samples,
                                           std::span<float> destination, std::int64_t offset,
                                           std::int64_t count) {
    const auto total = static_cast<std::int64_t>(samples.size());
    // Example: 100 samples, offset −5, count 10 and a destination of 8 give start 0 and n =
    // min(100, 10, 8) = 8.
    const std::int64_t start = std::max<std::int64_t>(offset, 0);
    if (count <= 0 || total == 0 || start >= total) {
        return;
    }
    const std::int64_t n =
        std::min({total - start, count, static_cast<std::int64_t>(destination.size())});
    std::copy_n(samples.begin() + start, n, destination.begin());
}

Expected<void, AudioError> ArrayAudioSampleSource::copySamples(std::span<float> destination,
                                                               std::int64_t offset,
                                                               std::int64_t count) const {
    copyRange(samples_, destination, offset, count);
    return {};
}

struct DiskBackedAudioSampleSource::Mapping {
    std::filesystem::path file;
    const float* samples = nullptr;
    std::size_t bytes = 0;
    bool removed = false;

    ~Mapping() {
        if (samples != nullptr) {
            // munmap takes a non-const address, so the const is cast away only to release the
            // mapping.
            munmap(const_cast<float*>(samples), bytes);
        }
        removeFile();
    }

    void removeFile() {
        if (!removed) {
            std::error_code ignored;
            // A failed delete is ignored, and removed is set anyway, so later calls never retry.
            std::filesystem::remove(file, ignored);
            removed = true;
        }
    }

    std::span<const float> view() const {
        // Trailing bytes that do not make a whole float are not counted; for example, a 10-byte
        // file gives 2 samples.
        return {samples, samples == nullptr ? 0 : bytes / floatStride};
    }
};

Expected<DiskBackedAudioSampleSource, std::string>
DiskBackedAudioSampleSource::map(std::filesystem::path file) {
    // O_CLOEXEC keeps the descriptor out of child processes that are started while it is open.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return Unexpected{std::string(std::strerror(errno))};
    }
    struct stat status {};
    // If fstat fails, no Mapping exists yet, so the file is left in place for the caller.
    if (fstat(fd, &status) != 0) {
        const int failure = errno;
        ::close(fd);
        return Unexpected{std::string(std::strerror(failure))};
    }
    auto mapping = std::make_unique<Mapping>();
    mapping->file = std::move(file);
    mapping->bytes = static_cast<std::size_t>(status.st_size);
    // An empty file has nothing to map; it reads as a source without samples.
    if (mapping->bytes >= static_cast<std::size_t>(floatStride)) {
        // The mapping stays readable after close(fd) below and after the file is deleted, until
        // munmap.
        void* address = mmap(nullptr, mapping->bytes, PROT_READ, MAP_SHARED, fd, 0);
        if (address == MAP_FAILED) {
            const int failure = errno;
            ::close(fd);
            mapping->removed = true; // the caller still owns the file
            return Unexpected{std::string(std::strerror(failure))};
        }
        mapping->samples = static_cast<const float*>(address);
    }
    ::close(fd);
    // From here the source owns the file, and destroying it deletes the file.
    return DiskBackedAudioSampleSource(std::move(mapping));
}

DiskBackedAudioSampleSource::DiskBackedAudioSampleSource(std::unique_ptr<Mapping> mapping)
    : mapping_(std::move(mapping)) {}

DiskBackedAudioSampleSource::DiskBackedAudioSampleSource(DiskBackedAudioSampleSource&&) noexcept =
    default;
DiskBackedAudioSampleSource&
DiskBackedAudioSampleSource::operator=(DiskBackedAudioSampleSource&&) noexcept = default;
DiskBackedAudioSampleSource::~DiskBackedAudioSampleSource() = default;

const std::filesystem::path& DiskBackedAudioSampleSource::fileURL() const {
    static const std::filesystem::path none;
    // A moved-from source has no Mapping and returns a static empty path.
    return mapping_ ? mapping_->file : none;
}

std::int64_t DiskBackedAudioSampleSource::sampleCount() const {
    return mapping_ ? static_cast<std::int64_t>(mapping_->view().size()) : 0;
}

Expected<void, AudioError> DiskBackedAudioSampleSource::copySamples(std::span<float> destination,
                                                                    std::int64_t offset,
                                                                    std::int64_t count) const {
    // A moved-from source copies nothing and still reports success.
    if (mapping_) {
        copyRange(mapping_->view(), destination, offset, count);
    }
    return {};
}

void DiskBackedAudioSampleSource::cleanup() {
    if (mapping_) {
        mapping_->removeFile();
    }
}

} // namespace quillo::speech
