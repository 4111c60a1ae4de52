#include "app/Services/Recording/RecordingFile.hpp"

#include "speech/System/PrivateFolder.hpp"

#include <sndfile.h>
#include <unistd.h>

namespace quillo::app {

void RecordingFile::Closer::operator()(sf_private_tag* file) const {
    sf_close(file);
}

RecordingFile::Descriptor::~Descriptor() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::optional<RecordingFile> RecordingFile::create(const std::filesystem::path& path,
                                                   int sampleRate) {
    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE;
    // A fresh file only readable by the user: whatever was left at the name goes first, and a
    // link planted there is never followed.
    ::unlink(path.c_str());
    const int fd = speech::createPrivateFile(path);
    if (fd < 0) {
        return std::nullopt;
    }
    // libsndfile is told not to close the descriptor, so it is closed exactly once, by us.
    Descriptor descriptor(fd);
    SNDFILE* file = sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE);
    if (file == nullptr) {
        return std::nullopt;
    }
    // Loud input past full scale must clip, not wrap around into a crackle.
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    return RecordingFile(std::move(descriptor), file);
}

bool RecordingFile::append(std::span<const float> samples) {
    const auto frames = static_cast<sf_count_t>(samples.size());
    return sf_writef_float(file_.get(), samples.data(), frames) == frames;
}

} // namespace quillo::app
