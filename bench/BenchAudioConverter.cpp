// Converting long recordings to 16 kHz mono: time and peak resident memory of the disk-backed
// path for a 10-minute and a 10-second 44.1 kHz stereo file (memory must stay flat: the long
// file may cost less than 50 MB more), with the whole-file path alongside for comparison.
// Each measurement runs in its own child process so that peaks do not mix.
//
//   BenchAudioConverter [minutes=10]

#include "speech/Audio/AudioConverter.hpp"
#include "speech/Audio/StreamingAudioSourceFactory.hpp"

#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

namespace {

using quillo::speech::AudioConverter;
using quillo::speech::StreamingAudioSourceFactory;
namespace fs = std::filesystem;

// Both channels are written at this rate, so the converter has to resample from 44 100 Hz to 16
// 000 Hz and also fold stereo down to mono.
constexpr int inputRate = 44100;

// Speech-like test audio: a few drifting tones and a little noise, written in blocks so the
// generator itself stays small.
void writeStereoWav(const fs::path& path, double seconds) {
    // The struct is zeroed first because libsndfile reads only samplerate, channels and format
    // when opening for writing, and the remaining fields must not hold garbage.
    SF_INFO info{};
    info.samplerate = inputRate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) {
        std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), sf_strerror(nullptr));
        std::exit(1);
    }
    // The frame count is truncated toward zero; for example, 10 min gives 600 × 44100 = 26 460 000
    // frames.
    const auto total = static_cast<std::size_t>(seconds * inputRate);
    // The block holds 8192 interleaved frames, with left at even indices and right at odd ones,
    // and it is reused each time, so the generator's memory does not grow with the file's length.
    std::vector<float> block(2 * 8192);
    std::uint32_t noise = 1;
    for (std::size_t start = 0; start < total; start += 8192) {
        // The last block is usually partial: for 10 s (441 000 frames), 53 full blocks cover 434
        // 176 frames and the last one carries 6 824.
        const std::size_t frames = std::min<std::size_t>(8192, total - start);
        for (std::size_t i = 0; i < frames; ++i) {
            const double t = static_cast<double>(start + i) / inputRate;
            // This is a 32-bit linear congruential step that wraps by unsigned arithmetic; it is
            // seeded with 1, so every run writes identical audio.
            noise = noise * 1664525U + 1013904223U;
            // The top 24 bits divided by 2^24 give a value in [0, 1); centring it and scaling by
            // 0.02 keeps the hiss within [-0.01, 0.01).
            const double hiss = (static_cast<double>(noise >> 8) / 16777216.0 - 0.5) * 0.02;
            // The tone peaks at 0.3 and the overtone at 0.1, so with hiss the magnitude stays
            // below 0.41 and 16-bit PCM never clips.
            const double voice =
                0.3 * std::sin(2 * std::numbers::pi * (180 + 40 * std::sin(t)) * t) +
                0.1 * std::sin(2 * std::numbers::pi * 1200 * t);
            block[2 * i] = static_cast<float>(voice + hiss);
            // The right channel is scaled and carries the opposite hiss, so the two channels
            // differ and the downmix has real work to do.
            block[2 * i + 1] = static_cast<float>(0.8 * voice - hiss);
        }
        sf_writef_float(file, block.data(), static_cast<sf_count_t>(frames));
    }
    sf_close(file);
}

// Peak resident set of this process so far, in MiB (VmHWM).
double peakResidentMiB() {
    // VmHWM is reported in kB, for example "VmHWM:   51200 kB"; atof skips the spaces and stops at
    // " kB", so that line gives 50.0 MiB.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::atof(line.c_str() + 6) / 1024.0;
        }
    }
    // The result is -1 when the field is absent, for example when /proc is not mounted.
    return -1;
}

// The struct crosses the pipe as raw bytes, so it must hold only plain trivially copyable fields.
struct Measurement {
    double seconds = 0;          // conversion time
    double peakMiB = 0;          // peak resident memory after converting
    double peakAfterReadMiB = 0; // and after reading every sample back in 15 s windows
    double samples = 0;
    // This is 1 only when the conversion succeeded and the parent received the whole struct.
    int ok = 0;
};

enum class Path { diskBacked, wholeFile };

// Runs in a child: converts the file one way, then reads the result as the recogniser would.
Measurement measureHere(Path path, const fs::path& file, const fs::path& temporary) {
    Measurement m;
    const auto start = std::chrono::steady_clock::now();
    if (path == Path::diskBacked) {
        // The backing data goes under `temporary`, and the output rate is 16 kHz.
        auto load = StreamingAudioSourceFactory(temporary).makeDiskBackedSource(file, 16000);
        m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!load) {
            std::fprintf(stderr, "%s\n", load.error().description().c_str());
            return m;
        }
        // The peak is read before the read-back, so it reflects conversion alone.
        m.peakMiB = peakResidentMiB();
        // A window is 240 000 samples, which is 15 s at 16 kHz; 10 min of output (9 600 000
        // samples) takes 40 windows.
        std::vector<float> window(240000);
        double sum = 0;
        for (std::int64_t offset = 0; offset < load->source.sampleCount(); offset += 240000) {
            // The window is zeroed so the last, shorter window has no stale samples from the
            // window before it.
            std::fill(window.begin(), window.end(), 0.0f);
            (void)load->source.copySamples(window, offset, 240000);
            sum += window[0];
        }
        m.peakAfterReadMiB = peakResidentMiB();
        // Multiplying the sum by zero keeps the reads observable without changing the count.
        m.samples = static_cast<double>(load->source.sampleCount()) + 0 * sum;
        load->source.cleanup();
    } else {
        // The whole-file path has nothing to read back, so both peaks are the same reading.
        auto samples = AudioConverter().resampleAudioFile(file);
        m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!samples) {
            std::fprintf(stderr, "%s\n", samples.error().description().c_str());
            return m;
        }
        m.peakMiB = m.peakAfterReadMiB = peakResidentMiB();
        m.samples = static_cast<double>(samples->size());
    }
    m.ok = 1;
    return m;
}

// Each measurement forks a child, and the child sends its Measurement back through a pipe, so each
// peak belongs to one conversion only.
Measurement measure(Path path, const fs::path& file, const fs::path& temporary) {
    int fds[2];
    if (pipe(fds) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    const pid_t child = fork();
    if (child == 0) {
        ::close(fds[0]);
        const Measurement m = measureHere(path, file, temporary);
        // _exit skips exit handlers and does not flush stdio buffers inherited from the parent, so
        // buffered output is not printed twice.
        if (::write(fds[1], &m, sizeof m) != static_cast<ssize_t>(sizeof m)) {
            _exit(1);
        }
        _exit(0);
    }
    ::close(fds[1]);
    Measurement m;
    if (::read(fds[0], &m, sizeof m) != static_cast<ssize_t>(sizeof m)) {
        m.ok = 0;
    }
    ::close(fds[0]);
    int status = 0;
    // The child is reaped to avoid a zombie; its exit status is not inspected.
    waitpid(child, &status, 0);
    return m;
}

} // namespace

int main(int argc, char** argv) {
    const double minutes = argc > 1 ? std::atof(argv[1]) : 10.0;
    // mkdtemp replaces the XXXXXX in place inside the string's own buffer.
    std::string pattern = (fs::temp_directory_path() / "quillo-bench.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = pattern;
    const fs::path shortFile = dir / "short.wav";
    const fs::path longFile = dir / "long.wav";
    std::printf("generating 10 s and %.0f min 44.1 kHz stereo 16-bit WAV files in %s\n", minutes,
                dir.c_str());
    writeStereoWav(shortFile, 10);
    writeStereoWav(longFile, minutes * 60);

    struct Row {
        const char* name;
        Path path;
        fs::path file;
        Measurement m;
    };
    // The order of these rows matters, because rows[0] and rows[1] are compared below.
    Row rows[] = {
        {"disk-backed, 10 s", Path::diskBacked, shortFile, {}},
        {"disk-backed, long", Path::diskBacked, longFile, {}},
        {"whole-file, 10 s", Path::wholeFile, shortFile, {}},
        {"whole-file, long", Path::wholeFile, longFile, {}},
    };
    std::printf("%-20s %12s %10s %10s %16s %20s\n", "path", "output", "time s", "x realtime",
                "peak RSS MiB", "after reading MiB");
    for (Row& row : rows) {
        row.m = measure(row.path, row.file, dir);
        // For example, 9 600 000 output samples are 600 s of audio, and if the conversion took 2 s
        // the row shows 300x realtime.
        const double audioSeconds = row.m.samples / 16000.0;
        std::printf("%-20s %12.0f %10.3f %10.0f %16.1f %20.1f%s\n", row.name, row.m.samples,
                    row.m.seconds, audioSeconds / row.m.seconds, row.m.peakMiB,
                    row.m.peakAfterReadMiB, row.m.ok ? "" : "  FAILED");
    }
    const double growth = rows[1].m.peakMiB - rows[0].m.peakMiB;
    // The comparison fails if either disk-backed run failed, and the process then exits with 1.
    const bool flat = rows[0].m.ok && rows[1].m.ok && growth < 50.0;
    std::printf("disk-backed peak growth, long vs 10 s: %.1f MiB (limit 50): %s\n", growth,
                flat ? "flat" : "NOT FLAT");
    // The error_code overload makes a failed removal silent instead of throwing.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return flat ? 0 : 1;
}
