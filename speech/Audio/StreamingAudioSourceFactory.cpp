/*
 * Turns an audio file into a raw file of mono float samples at a target rate, then maps that file
 * as a disk-backed source. makeDiskBackedSource opens the reader, picks the folder and a fresh
 * file name, and creates a resampler only when the rates differ. It then hands the reader, the
 * resampler and a WriteHandle to streamConvert, which reads, mixes, resamples and writes one block
 * at a time. The file is sized and mapped only after the handle has been synchronised and closed.
 * Every failure after the file exists goes through failAndRemove, and Failure tells a message
 * already worded as a streaming error from raw system text that still needs the prefix.
 */
#include "speech/Audio/StreamingAudioSourceFactory.hpp"

#include "speech/Audio/AudioFileReader.hpp"
#include "speech/Audio/ChannelMix.hpp"
#include "speech/Audio/Resampler.hpp"
#include "speech/System/PrivateFolder.hpp"
#include "speech/System/StringUtils.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

namespace quillo::speech {
namespace {

// The smallest output buffer in frames. Heavy downsampling can compute a per-block capacity below
// this, and drain writes into the same buffer.
constexpr std::size_t minimumOutputFrames = 1024;

// A failure on the way to the source: either already ours (passed on as it is) or a system or
// file failure, which is reported as "Streaming audio source creation failed: ...".
struct Failure {
    // The message: the final text for a streaming failure, or bare system text awaiting the
    // "creation failed" prefix.
    std::string text;
    // Decides whether makeDiskBackedSource logs the failure and adds the prefix (false) or passes
    // the text on unchanged (true).
    bool isStreamingError = false;

    static Failure streaming(std::string message) { return {std::move(message), true}; }
    static Failure system(std::string description) { return {std::move(description), false}; }
    std::string description() const {
        return isStreamingError ? AudioError::streamingFailed(text).description() : text;
    }
};

// Closes on every path; a failure to close is reported only where the caller asks.
class WriteHandle {
public:
    explicit WriteHandle(int fd) : fd_(fd) {}
    WriteHandle(const WriteHandle&) = delete;
    WriteHandle& operator=(const WriteHandle&) = delete;
    // Closes the descriptor if it is still open, so an early return never leaks it.
    ~WriteHandle() { closeQuietly(); }

    // Loops because write may take only part of the bytes. The span is advanced past what was
    // written until nothing is left.
    Expected<void, Failure> write(std::span<const float> samples) {
        auto bytes = std::as_bytes(samples);
        while (!bytes.empty()) {
            const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
            // An interrupted call wrote nothing, so it is simply retried.
            if (written < 0 && errno == EINTR) {
                continue;
            }
            // A write of zero bytes sets no errno, so it is reported as ENOSPC, the usual reason a
            // regular file stops growing.
            if (written <= 0) {
                return Unexpected{Failure::system(std::string("Cannot write the temporary "
                                                              "audio buffer: ") +
                                                  std::strerror(written < 0 ? errno : ENOSPC))};
            }
            bytes = bytes.subspan(static_cast<std::size_t>(written));
        }
        return {};
    }

    // Flushes to disk before closing so the later size check and mapping see every sample. On an
    // fsync failure the descriptor is still closed, quietly, and the fsync error is reported.
    Expected<void, Failure> synchronizeAndClose() {
        if (fsync(fd_) != 0) {
            const int failure = errno;
            closeQuietly();
            return Unexpected{
                Failure::system(std::string("Cannot synchronise the temporary audio buffer: ") +
                                std::strerror(failure))};
        }
        // The descriptor is cleared before close, so the destructor never closes it a second time,
        // even when close fails.
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0) {
            return Unexpected{Failure::system(
                std::string("Cannot close the temporary audio buffer: ") + std::strerror(errno))};
        }
        return {};
    }

    void closeQuietly() {
        if (fd_ >= 0) {
            ::close(std::exchange(fd_, -1));
        }
    }

private:
    int fd_;
};

std::string allocationText(std::string_view kind, std::uint64_t frames) {
    return "Failed to allocate " + std::string(kind) + " buffer (" + std::to_string(frames) +
           " frames)";
}

// Reads the file block by block, mixes each block to mono, resamples it (when the rates differ)
// and appends the result to the handle in order. Returns the number of samples written.
Expected<std::uint64_t, Failure> streamConvert(AudioFileReader& reader, Resampler* resampler,
                                               double outputRate, WriteHandle& handle) {
    const AudioFormat input = reader.format();
    // Each block holds 16384 frames. The block buffer is interleaved, so it takes frames ×
    // channels floats, while the mono buffer takes one float per frame.
    const auto blockFrames =
        static_cast<std::size_t>(StreamingAudioSourceFactory::inputBlockFrames);
    std::vector<float> block;
    std::vector<float> mono;
    try {
        block.resize(blockFrames * input.channelCount);
        mono.resize(blockFrames);
    } catch (const std::bad_alloc&) {
        return Unexpected{Failure::streaming(allocationText("input", blockFrames))};
    }
    // The output frames one block can yield, rounded up. For 48000 Hz in and 16000 Hz out:
    // ceil(16000 × 16384 / 48000) = ceil(5461.33) = 5462. For 8000 to 16000 it is 32768.
    const double computed =
        std::ceil(outputRate * static_cast<double>(blockFrames) / input.sampleRate);
    // Rejects NaN (the comparison fails) and anything above the 32-bit maximum, including infinity
    // from a zero input rate.
    if (!(computed >= 0) || computed > std::numeric_limits<std::uint32_t>::max()) {
        // The frame count shown in the message: the value itself while it fits, otherwise the
        // 64-bit maximum, which also covers NaN.
        const auto named = std::isfinite(computed) && computed < 1e18
                               ? static_cast<std::uint64_t>(computed)
                               : std::numeric_limits<std::uint64_t>::max();
        return Unexpected{Failure::streaming(allocationText("output", named))};
    }
    const auto capacity = static_cast<std::uint64_t>(computed);
    std::vector<float> output;
    try {
        output.resize(std::max<std::size_t>(capacity, minimumOutputFrames));
    } catch (const std::bad_alloc&) {
        return Unexpected{Failure::streaming(allocationText("output", capacity))};
    }

    std::uint64_t total = 0;
    // Writes one run of samples and counts it only once the write succeeds, so the total matches
    // what reached the file. Empty runs are skipped.
    auto emit = [&](std::span<const float> samples) -> Expected<void, Failure> {
        if (samples.empty()) {
            return {};
        }
        auto written = handle.write(samples);
        if (written) {
            total += samples.size();
        }
        return written;
    };

    // Ends when the reader returns zero frames. A read error aborts the whole conversion.
    for (;;) {
        auto read = reader.read(block, static_cast<std::int64_t>(blockFrames));
        if (!read) {
            return Unexpected{
                Failure::streaming("Failed while reading audio: " + read.error().description())};
        }
        const auto frames = static_cast<std::size_t>(*read);
        if (frames == 0) {
            break;
        }
        // Only the first `frames` frames are valid, so only that many mono samples go on.
        mixToMono(block, input.channelCount, frames, mono);
        std::span<const float> pending(mono.data(), frames);
        if (resampler == nullptr) {
            if (auto written = emit(pending); !written) {
                return Unexpected{written.error()};
            }
            continue;
        }
        // The resampler may consume only part of the input per call, bounded by the output buffer.
        // The loop feeds the rest until the block is used up.
        while (!pending.empty()) {
            auto step = resampler->process(pending, output);
            if (!step) {
                return Unexpected{Failure::streaming("Audio conversion failed: " + step.error())};
            }
            if (auto written = emit(std::span(output).first(step->produced)); !written) {
                return Unexpected{written.error()};
            }
            pending = pending.subspan(step->consumed);
        }
    }
    // After the last block, samples the resampler still holds are drained until it reports none
    // left. Skipping this would cut off the end of the audio.
    while (resampler != nullptr) {
        auto drained = resampler->drain(output);
        if (!drained) {
            return Unexpected{Failure::streaming("Audio conversion failed: " + drained.error())};
        }
        if (*drained == 0) {
            break;
        }
        if (auto written = emit(std::span(output).first(*drained)); !written) {
            return Unexpected{written.error()};
        }
    }
    return total;
}

} // namespace

StreamingAudioSourceFactory::StreamingAudioSourceFactory(
    std::optional<std::filesystem::path> temporaryDirectory)
    : logger_("StreamingAudioSourceFactory"), temporaryDirectory_(std::move(temporaryDirectory)) {}

Expected<DiskBackedSourceLoad, AudioError>
StreamingAudioSourceFactory::makeDiskBackedSource(const std::filesystem::path& file,
                                                  int targetSampleRate) const {
    const auto started = std::chrono::steady_clock::now();
    // Streaming failures are returned as they are, without logging. System failures get the common
    // prefix and are logged once here.
    const auto fail = [this](const Failure& failure) {
        if (failure.isStreamingError) {
            return AudioError::streamingFailed(failure.text);
        }
        const std::string text = "Streaming audio source creation failed: " + failure.text;
        logger_.error(text);
        return AudioError::streamingFailed(text);
    };

    auto reader = AudioFileReader::open(file);
    if (!reader) {
        return Unexpected{fail(Failure::system(reader.error().description()))};
    }
    const AudioFormat input = reader->format();
    const AudioFormat output{static_cast<double>(targetSampleRate), 1};

    // The buffer holds the user's speech: it goes where no other user can read it.
    auto folder = temporaryDirectory_
                      ? Expected<std::filesystem::path, AudioError>(*temporaryDirectory_)
                      : privateTemporaryFolder();
    if (!folder) {
        return Unexpected{fail(Failure::system(folder.error().description()))};
    }
    // A fresh name for each call, so concurrent conversions in one folder do not write to the same
    // file.
    const std::filesystem::path raw = *folder / ("quillo-streaming-" + randomUuidString() + ".raw");
    const int fd = createPrivateFile(raw);
    if (fd < 0) {
        // No handle exists yet, so there is nothing to close or remove.
        return Unexpected{AudioError::streamingFailed(
            "Failed to create temporary audio buffer at " + raw.string())};
    }
    WriteHandle handle(fd);
    // From here on a failure removes the partly written file, so nothing half-made is left.
    const auto failAndRemove = [&](const Failure& failure) {
        // Closes first and then deletes the partial file. A failed delete is ignored so the
        // original failure is the one reported.
        handle.closeQuietly();
        std::error_code ignored;
        std::filesystem::remove(raw, ignored);
        return fail(failure);
    };

    std::optional<Resampler> resampler;
    // With equal rates there is no resampler, and the mono samples are written directly at the
    // input rate.
    if (input.sampleRate != output.sampleRate) {
        auto created = Resampler::create(input.sampleRate, output.sampleRate);
        if (!output.isValid() || !created) {
            return Unexpected{
                failAndRemove(Failure::streaming("Unsupported audio format " + input.description() +
                                                 "; failed to create converter"))};
        }
        resampler = std::move(*created);
    }
    logger_.debug("Streaming conversion " + formatDouble(input.sampleRate) + "Hz×" +
                  std::to_string(input.channelCount) + "ch → " + formatDouble(output.sampleRate) +
                  "Hz×" + std::to_string(output.channelCount) + "ch");

    auto written =
        streamConvert(*reader, resampler ? &*resampler : nullptr, output.sampleRate, handle);
    if (!written) {
        logger_.error("Streaming conversion failed before file mapping: " +
                      written.error().description());
        return Unexpected{failAndRemove(written.error())};
    }
    // Must come before file_size and map, so the size and mapping see all written data and the
    // descriptor is released.
    if (auto closed = handle.synchronizeAndClose(); !closed) {
        return Unexpected{failAndRemove(closed.error())};
    }
    std::error_code sizeError;
    const auto size = std::filesystem::file_size(raw, sizeError);
    if (sizeError) {
        return Unexpected{failAndRemove(Failure::system(
            "Cannot read the temporary audio buffer's attributes: " + sizeError.message()))};
    }
    logger_.debug("Streaming audio temp file size=" + std::to_string(size) + " bytes");
    logger_.debug("Streaming audio total samples=" + std::to_string(*written));

    auto source = DiskBackedAudioSampleSource::map(raw);
    if (!source) {
        return Unexpected{failAndRemove(
            Failure::system("Cannot map the temporary audio buffer: " + source.error()))};
    }
    const auto mapped = static_cast<std::uint64_t>(source->sampleCount());
    // A count mismatch is only logged, and the mapped source is still returned.
    if (mapped != *written) {
        logger_.warning("Mapped sample count mismatch (reported=" + std::to_string(mapped) +
                        ", tracked=" + std::to_string(*written) + "); continuing");
    }
    // The elapsed time covers opening, conversion, synchronising and mapping, measured on the
    // monotonic clock.
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    return DiskBackedSourceLoad{std::move(*source), elapsed.count()};
}

} // namespace quillo::speech
