/*
 * Feeds damaged or unreadable audio files both to the whole-file converter and to the disk-backed
 * streaming source, and checks that each one fails with a recognisable message. Each case builds
 * its file in a fresh folder. The test then checks the converter's error kind and text, and that
 * peak memory grows by less than 256 MiB. It also checks that the streaming error holds the same
 * text behind a "Processing failed: " prefix and leaves the streaming source's temporary folder
 * empty. Header damage comes from patchedWav, which writes a valid WAV and overwrites one field in
 * place.
 */
#include "AudioTestFiles.hpp"
#include "speech/Audio/AudioConverter.hpp"
#include "speech/Audio/StreamingAudioSourceFactory.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstring>
#include <fstream>

namespace quillo::speech {
namespace {

using testing::makeSignal;
using testing::sine;
using testing::TempDir;
using testing::writeAudio;

// A file that cannot be opened yields an empty string, because the stream buffer gives no
// characters.
std::string readBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The temporary stream flushes and closes at the end of the statement, so the bytes are on disk
// before the next line runs.
void writeBytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A valid one-second 16-bit stereo WAV with one header field overwritten.
std::string patchedWav(const TempDir& dir, std::size_t offset, std::uint32_t value,
                       std::size_t width) {
    const auto signal =
        makeSignal(44100, 2, [](std::size_t i, int) { return sine(440, 44100, i); });
    writeAudio(dir / "source.wav", 44100, 2, signal);
    std::string bytes = readBytes(dir / "source.wav");
    // Removing the source leaves the inputs folder holding only the case's own file.
    std::filesystem::remove(dir / "source.wav");
    // With "fmt " at byte 12, the channel count lies at byte 22 (2 bytes) and the sample rate at
    // byte 24 (4 bytes); channelsAt and rateAt rely on this layout.
    EXPECT_EQ(bytes.substr(12, 4), "fmt ");
    // memcpy copies the host's byte order, which matches WAV's little-endian fields only on a
    // little-endian host. The width picks a 2-byte or 4-byte field.
    std::memcpy(bytes.data() + offset, &value, width); // little-endian host
    return bytes;
}

// ru_maxrss is a high-water mark, so the difference of two readings shows only growth above the
// earlier peak.
long peakResidentKiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST(BadAudioInputTest, EveryBadFileGivesAClearErrorAndLeavesNothingBehind) {
    struct Case {
        const char* name;
        std::function<void(const TempDir&, const std::filesystem::path&)> make;
        const char* message; // part of both paths' error descriptions
    };
    constexpr std::size_t channelsAt = 22;
    constexpr std::size_t rateAt = 24;
    const Case cases[] = {
        {"empty.wav", [](auto&, auto& path) { writeBytes(path, ""); }, "Cannot open audio file"},
        {"truncated.wav",
         [](auto& dir, auto& path) {
             // The rate is rewritten with its existing value of 44100, so only the cut changes the
             // file: keeping the first half leaves a header that promises twice the audio present.
             const auto bytes = patchedWav(dir, rateAt, 44100, 4);
             writeBytes(path, bytes.substr(0, bytes.size() / 2));
         },
         "is truncated: its header promises more audio than it holds"},
        {"no-channels.wav",
         [](auto& dir, auto& path) { writeBytes(path, patchedWav(dir, channelsAt, 0, 2)); },
         "Channel count is zero"},
        {"rate-zero.wav",
         [](auto& dir, auto& path) { writeBytes(path, patchedWav(dir, rateAt, 0, 4)); },
         "Cannot open audio file"},
        {"rate-absurd.wav",
         [](auto& dir, auto& path) { writeBytes(path, patchedWav(dir, rateAt, 2000000000, 4)); },
         "Unsupported sample rate 2000000000 Hz"},
        {"rate-one.wav",
         [](auto& dir, auto& path) { writeBytes(path, patchedWav(dir, rateAt, 1, 4)); },
         "Unsupported sample rate 1 Hz"},
        {"notes.wav",
         [](auto&, auto& path) { writeBytes(path, std::string(4000, 'x') + "not audio\n"); },
         "Cannot open audio file"},
        {"missing.wav", [](auto&, auto&) {}, "No such file or directory"},
        {"folder.wav", [](auto&, auto& path) { std::filesystem::create_directory(path); },
         "it is a folder"},
        {"corrupt.flac", // fails half-way, after the raw file has been partly written
         [](auto&, auto& path) {
             // Seeded noise: each step updates the 32-bit state, and its top 24 bits are scaled by
             // 2^24 into [0, 1) and then shifted into [-0.5, 0.5). The fixed seed makes the file
             // identical on every run.
             std::uint32_t noise = 12345;
             const auto signal = makeSignal(44100 * 4, 2, [&](std::size_t, int) {
                 noise = noise * 1664525U + 1013904223U;
                 return static_cast<float>(noise >> 8) / 16777216.0f - 0.5f;
             });
             writeAudio(path, 44100, 2, signal, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
             std::string bytes = readBytes(path);
             // The 4000 bytes from the middle are scrambled, while the header and first half stay
             // intact, so opening succeeds and reading fails partway through.
             for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 4000; ++i) {
                 bytes[i] = static_cast<char>(bytes[i] * 7 + 13);
             }
             writeBytes(path, bytes);
         },
         "Cannot read audio file"},
        {"lying-length.flac", // a tenth of a second whose header claims 74 hours
         [](auto&, auto& path) {
             writeAudio(path, 16000, 1, std::vector<float>(1600, 0.25f),
                        SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
             std::string bytes = readBytes(path);
             // STREAMINFO's 36-bit sample count: the low nibble of byte 21, then bytes 22-25.
             bytes[21] = static_cast<char>(bytes[21] & 0xF0);
             bytes.replace(22, 4, "\xff\xff\xff\xf0");
             writeBytes(path, bytes);
         },
         "Cannot read audio file"},
    };
    // Each case gets its own input and temporary folders, so a file left by one case cannot appear
    // among another's entries.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir inputs;
        const TempDir temporary;
        const auto file = inputs / c.name;
        c.make(inputs, file);

        const long peakBefore = peakResidentKiB();
        const auto whole = AudioConverter().resampleAudioFile(file);
        // Memory follows the audio actually there, never the length a header claims.
        EXPECT_LT(peakResidentKiB() - peakBefore, 256 * 1024);
        ASSERT_FALSE(whole);
        // Every case, including a missing path and a folder, is reported as fileReadFailed; only
        // the description tells the cases apart.
        EXPECT_EQ(whole.error().kind(), AudioError::Kind::fileReadFailed);
        EXPECT_NE(whole.error().description().find(c.message), std::string::npos)
            << whole.error().description();

        const auto streamed =
            StreamingAudioSourceFactory(temporary.path()).makeDiskBackedSource(file, 16000);
        ASSERT_FALSE(streamed);
        const std::string description = streamed.error().description();
        EXPECT_TRUE(description.starts_with("Processing failed: ")) << description;
        EXPECT_NE(description.find(c.message), std::string::npos) << description;
        EXPECT_TRUE(temporary.entries().empty()) << "a raw file was left behind";
    }
}

} // namespace
} // namespace quillo::speech
