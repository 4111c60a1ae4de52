/*
 * Writes a mono WAV recording through libsndfile: create opens it as 16-bit PCM with clipping on,
 * append converts float blocks, and Closer's sf_close finishes the file when the owning pointer
 * goes.
 */
#include "app/Services/RecordingFile.hpp"

#include <sndfile.h>

namespace quillo::app {

void RecordingFile::Closer::operator()(sf_private_tag* file) const {
    sf_close(file);
}

std::optional<RecordingFile> RecordingFile::create(const std::filesystem::path& path,
                                                   int sampleRate) {
    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) {
        return std::nullopt;
    }
    // Loud input past full scale must clip, not wrap around into a crackle.
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    return RecordingFile(file);
}

bool RecordingFile::append(std::span<const float> samples) {
    // With one channel each sample is one frame, so a short write count reports failure.
    const auto frames = static_cast<sf_count_t>(samples.size());
    return sf_writef_float(file_.get(), samples.data(), frames) == frames;
}

} // namespace quillo::app
