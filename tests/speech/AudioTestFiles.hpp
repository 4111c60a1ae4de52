/*
 * Shared helpers that build audio for the speech tests: a scratch folder that deletes itself,
 * interleaved signal generation, sine samples, writing samples to a file through libsndfile, and
 * an RMS level over a range. Tests usually generate samples with makeSignal and sine, write them
 * with writeAudio into a TempDir, run the code under test, and then check levels with rms. The
 * folder lives only as long as its TempDir object, so files written there vanish when the test
 * scope ends.
 */
#pragma once

#include <sndfile.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillo::speech::testing {

// A fresh folder under the system temporary directory, removed with everything in it.
class TempDir {
public:
    // mkdtemp replaces the trailing XXXXXX in place, so it needs the writable buffer of a local
    // string, and it creates a folder no other caller holds. Throwing on failure means no TempDir
    // ever exists without its folder.
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quillo-test.XXXXXX");
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    // Copying is deleted because two copies would both remove the same folder when destroyed.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        // The error_code overload keeps the destructor from throwing; a folder that is already
        // gone, or a failed removal, is ignored.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    // Lists top-level names only, not recursively, in whatever order the directory iterator
    // yields; callers use it to check that a folder is empty.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(path_)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

private:
    std::filesystem::path path_;
};

// Interleaved samples: sample(frame, channel).
inline std::vector<float> makeSignal(std::size_t frames, int channels,
                                     const std::function<float(std::size_t, int)>& sample) {
    // Frame i, channel c sits at index i * channels + c; for example, with two channels the right
    // sample of frame 3 is index 7. Zero frames or zero channels give an empty vector.
    std::vector<float> samples(frames * static_cast<std::size_t>(channels));
    for (std::size_t i = 0; i < frames; ++i) {
        for (int c = 0; c < channels; ++c) {
            samples[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] =
                sample(i, c);
        }
    }
    return samples;
}

// Frame 0 gives 0. The default amplitude of 0.5 gives a peak of 0.5 and an RMS of 0.5 / sqrt(2),
// about 0.354, which is the level the converter tests expect.
inline float sine(double frequency, double rate, std::size_t frame, float amplitude = 0.5f) {
    return amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * frequency *
                                                   static_cast<double>(frame) / rate));
}

// Writes interleaved samples as an audio file through libsndfile (16-bit WAV unless told).
inline void writeAudio(const std::filesystem::path& path, int rate, int channels,
                       const std::vector<float>& interleaved,
                       int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) {
        // Passing nullptr to sf_strerror reports the error left by the failed sf_open.
        throw std::runtime_error(std::string("cannot write test audio: ") + sf_strerror(nullptr));
    }
    // The frame count is the sample count divided by channels, so a trailing partial frame is not
    // written.
    sf_writef_float(
        file, interleaved.data(),
        static_cast<sf_count_t>(interleaved.size() / static_cast<std::size_t>(channels)));
    sf_close(file);
}

// Root-mean-square level of a stretch of samples.
inline double rms(const std::vector<float>& samples, std::size_t from, std::size_t to) {
    // Sums over the half-open range [from, to) in double. When from equals to the result is 0/0,
    // which is NaN.
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) {
        sum += static_cast<double>(samples[i]) * samples[i];
    }
    return std::sqrt(sum / static_cast<double>(to - from));
}

} // namespace quillo::speech::testing
