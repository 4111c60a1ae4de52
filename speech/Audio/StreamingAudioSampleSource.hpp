#pragma once

#include "base/Expected.hpp"
#include "speech/Audio/AudioError.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

namespace quillo::speech {

// Mono samples that a reader copies out piece by piece, wherever they live.
class StreamingAudioSampleSource {
public:
    virtual ~StreamingAudioSampleSource() = default;

    virtual std::int64_t sampleCount() const = 0;

    // Copies up to `count` samples from sample `offset` to the front of `destination` and leaves
    // the rest of it as it was. A negative offset reads from the start; an offset at or past the
    // end, a count of 0 or less, or an empty source copies nothing. Never writes past
    // `destination`.
    virtual Expected<void, AudioError>
    copySamples(std::span<float> destination, std::int64_t offset, std::int64_t count) const = 0;

protected:
    static void copyRange(std::span<const float> samples, std::span<float> destination,
                          std::int64_t offset, std::int64_t count);
};

// Samples already in memory.
class ArrayAudioSampleSource final : public StreamingAudioSampleSource {
public:
    explicit ArrayAudioSampleSource(std::vector<float> samples) : samples_(std::move(samples)) {}

    const std::vector<float>& samples() const { return samples_; }
    std::int64_t sampleCount() const override { return static_cast<std::int64_t>(samples_.size()); }
    Expected<void, AudioError> copySamples(std::span<float> destination, std::int64_t offset,
                                           std::int64_t count) const override;

private:
    std::vector<float> samples_;
};

// Samples in a raw file of native-endian floats (no header), mapped into memory. The source owns
// the file: `cleanup()` deletes it (a second call does nothing), and so does the destructor if
// nobody did. The mapping stays readable until the source is destroyed, even after cleanup.
class DiskBackedAudioSampleSource final : public StreamingAudioSampleSource {
public:
    static constexpr std::int64_t floatStride = 4; // bytes per sample

    // Maps `file`; fails with the system's reason.
    static Expected<DiskBackedAudioSampleSource, std::string> map(std::filesystem::path file);

    DiskBackedAudioSampleSource(DiskBackedAudioSampleSource&&) noexcept;
    DiskBackedAudioSampleSource& operator=(DiskBackedAudioSampleSource&&) noexcept;
    ~DiskBackedAudioSampleSource() override;

    const std::filesystem::path& fileURL() const;
    std::int64_t sampleCount() const override;
    Expected<void, AudioError> copySamples(std::span<float> destination, std::int64_t offset,
                                           std::int64_t count) const override;
    void cleanup();

private:
    struct Mapping;
    explicit DiskBackedAudioSampleSource(std::unique_ptr<Mapping> mapping);

    std::unique_ptr<Mapping> mapping_;
};

} // namespace quillo::speech
