/*
 * Opens audio files through libsndfile, rejects the ones the engine cannot use, and reads the rest
 * as interleaved float frames. open checks the path, channel count, sample rate, frame count and
 * the header's promised length, and only after all of these fills format_ and frames_. read
 * advances position_ by what libsndfile returns and turns any short read into an error naming its
 * cause. The reader owns the SNDFILE handle through a unique_ptr whose Closer calls sf_close.
 */
#include "speech/Audio/AudioFileReader.hpp"

#include "speech/System/StringUtils.hpp"

#include <sndfile.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <vector>

namespace quillo::speech {
namespace {

// The header stores the handle as void*; this casts it back for libsndfile calls.
SNDFILE* handle(const std::unique_ptr<void, AudioFileReader::Closer>& file) {
    return static_cast<SNDFILE*>(file.get());
}

// libsndfile trusts the file's size over a WAV or AIFF header that promises more data and notes
// the difference in its log ("data : 176400 (should be 88178)"). A recording cut short must not
// pass as whole, so that note counts as truncation; 0xFFFFFFFF is the placeholder of writers
// that never learned the length, not a promise, and less than one frame short (a missing pad
// byte) loses no audio.
bool headerPromisesMissingData(SNDFILE* file, int channels) {
    // The buffer is zero-filled and libsndfile is asked for at most size − 1 bytes, so the last
    // byte always terminates the string_view below.
    std::vector<char> log(32768, '\0');
    sf_command(file, SFC_GET_LOG_INFO, log.data(), static_cast<int>(log.size() - 1));
    std::string_view text(log.data());
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        // A line without a newline is taken whole, and the loop then ends.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (!line.starts_with("data :") && !line.starts_with("SSND :")) {
            continue;
        }
        const auto should = line.find("(should be ");
        if (should == std::string_view::npos) {
            continue;
        }
        // strtoull skips the space after "data :" or "SSND :" (both six characters) and stops at
        // the first non-digit; 11 is the length of "(should be ".
        const auto claimed = std::strtoull(std::string(line.substr(6)).c_str(), nullptr, 10);
        const auto actual =
            std::strtoull(std::string(line.substr(should + 11)).c_str(), nullptr, 10);
        // Eight bytes per channel is one frame of 64-bit samples. For stereo that gives 16:
        // claimed 88194 against actual 88178 counts as truncation, while 88193 does not.
        const auto widestFrame = 8ULL * static_cast<unsigned long long>(channels);
        if (claimed >= actual + widestFrame && claimed != 0xFFFFFFFFULL) {
            return true;
        }
    }
    return false;
}

} // namespace

void AudioFileReader::Closer::operator()(void* file) const {
    sf_close(static_cast<SNDFILE*>(file));
}

Expected<AudioFileReader, AudioError> AudioFileReader::open(const std::filesystem::path& file) {
    const std::string name = file.string();
    std::error_code ec;
    // A folder gets its own message. If is_directory fails (ec set), it returns false and leaves
    // the decision to sf_open.
    if (std::filesystem::is_directory(file, ec)) {
        return Unexpected{
            AudioError::fileReadFailed("Cannot open audio file " + name + ": it is a folder")};
    }
    SF_INFO info{};
    SNDFILE* opened = sf_open(name.c_str(), SFM_READ, &info);
    if (opened == nullptr) {
        // There is no handle yet, so sf_strerror(nullptr) reports why the last open failed.
        return Unexpected{AudioError::fileReadFailed("Cannot open audio file " + name + ": " +
                                                     sf_strerror(nullptr))};
    }
    AudioFileReader reader;
    // The reader owns the handle from here, so every early return below closes it.
    reader.file_.reset(opened);
    reader.path_ = file;
    if (info.channels <= 0) {
        return Unexpected{AudioError::fileReadFailed("Audio file " + name + " has no channels")};
    }
    const auto rate = static_cast<double>(info.samplerate);
    // For example, 8000 Hz passes, while 500 Hz or 1 MHz fails with the rate in the message.
    if (rate < minimumSampleRate || rate > maximumSampleRate) {
        return Unexpected{AudioError::fileReadFailed("Unsupported sample rate " +
                                                     std::to_string(info.samplerate) +
                                                     " Hz in audio file " + name)};
    }
    // A negative count is refused as well, so frames_ and remaining() never start below zero.
    if (info.frames < 0 || info.frames > std::numeric_limits<std::uint32_t>::max()) {
        return Unexpected{AudioError::fileReadFailed(
            "Audio file " + name + " is too long: " + std::to_string(info.frames) +
            " frames (at most " + std::to_string(std::numeric_limits<std::uint32_t>::max()) + ")")};
    }
    if (headerPromisesMissingData(opened, info.channels)) {
        return Unexpected{AudioError::fileReadFailed(
            "Audio file " + name + " is truncated: its header promises more audio than it holds")};
    }
    // Only fully checked files reach this line, so channelCount is positive here, and read divides
    // by it.
    reader.format_ = AudioFormat{rate, static_cast<std::uint32_t>(info.channels)};
    reader.frames_ = info.frames;
    return reader;
}

Expected<std::int64_t, AudioError> AudioFileReader::read(std::span<float> interleaved,
                                                         std::int64_t frameCount) {
    // Clamping to remaining() makes a read at the end return 0 instead of an error.
    const std::int64_t wanted = std::min(frameCount, remaining());
    if (wanted <= 0) {
        return std::int64_t{0};
    }
    // The comparison is in frames. For example, 1000 floats of stereo hold 500 frames, so a
    // request for 600 fails before libsndfile writes anything.
    if (interleaved.size() / format_.channelCount < static_cast<std::size_t>(wanted)) {
        return Unexpected{AudioError::fileReadFailed("Cannot read audio file " + path_.string() +
                                                     ": the destination is too small")};
    }
    const sf_count_t got = sf_readf_float(handle(file_), interleaved.data(), wanted);
    // A negative return from libsndfile must not move position_ backwards.
    position_ += got > 0 ? got : 0;
    // Any short read is an error, even though the frames read stay in the destination and in
    // position_. The message uses libsndfile's error if it set one; otherwise it says where the
    // file ended, for example after 88000 of 88200 frames.
    if (got < wanted) {
        const int code = sf_error(handle(file_));
        const std::string cause = code != SF_ERR_NO_ERROR
                                      ? std::string(sf_strerror(handle(file_)))
                                      : "the file ended after " + std::to_string(position_) +
                                            " of " + std::to_string(frames_) + " frames";
        return Unexpected{
            AudioError::fileReadFailed("Cannot read audio file " + path_.string() + ": " + cause)};
    }
    return std::int64_t{got};
}

} // namespace quillo::speech
