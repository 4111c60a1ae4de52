// End to end from an audio file to text on a full-size model set (random weights): processing
// time and real-time factor for 5 s, 15 s and 60 s of speech, and how the time splits between
// the encoder (with the preprocessor) and the TDT decoder loop. Then release-to-text for 30 s
// and 60 s dictations: the whole recording transcribed after the release, against the windows
// the recording settled decoded while it was recorded (only the rest is left at the release).
// Last, what showing the words while speaking costs: a 30 s dictation fed in real time, its
// windows decoded as they settle, with and without previews paced as the application paces
// them; the process's CPU time over the dictation, in cores.
//
//   BenchTranscribe [MODEL_SET_DIR] [SPEECH.wav] [ROUNDS]
//
// MODEL_SET_DIR defaults to /work/models/compiled/parakeet-tdt-0.6b-v3 (compile it once
// with quillo-compile-model); SPEECH.wav (default: the fixture's 35 s recording) is repeated to
// the wanted length.

#include "WallClock.hpp"
#include "speech/ASR/TDT/TdtDecoderV3.hpp"
#include "speech/Audio/AudioConverter.hpp"
#include "speech/IncrementalTranscription.hpp"
#include "speech/ModelSet/ModelStore.hpp"
#include "speech/Recognizer.hpp"

#include <sndfile.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quillo;
using namespace quillo::speech;
using namespace quillo::bench;
namespace fs = std::filesystem;

bool writeWav(const fs::path& file, const std::vector<float>& samples) {
    SF_INFO info{};
    info.samplerate = 16000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* handle = sf_open(file.c_str(), SFM_WRITE, &info);
    if (handle == nullptr) {
        return false;
    }
    sf_writef_float(handle, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(handle);
    return true;
}

struct Split {
    double encoder = 0; // preprocessor + encoder
    double decoder = 0; // the TDT loop
    std::size_t tokens = 0;
};

// The windows a request of this length is cut into, each timed stage by stage.
Split timeStages(ml::ParakeetNetworks& networks, const ASRConfig& config,
                 const std::vector<float>& audio) {
    Split split;
    const auto total = static_cast<std::int64_t>(audio.size());
    const bool chunked = total > 240000;
    const auto sizes = networks.sizes();
    auto state = TdtDecoderState::make(sizes.predictionLayers, sizes.predictionHidden);
    ml::MelFeatures mel;
    ml::EncodedWindow encoded;
    for (std::int64_t start = 0, index = 0; start < total; start += 206080, ++index) {
        const std::int64_t context = (chunked && index > 0) ? 1280 : 0;
        const std::int64_t end = chunked ? std::min(start + 238080, total) : total;
        std::vector<float> window(audio.begin() + (start - context), audio.begin() + end);
        auto length = static_cast<std::int32_t>(window.size());
        if (!chunked && (length + 1279) / 1280 * 1280 <= 240000) {
            length = (length + 1279) / 1280 * 1280; // as a request rounds a single window
        }
        window.resize(240000, 0.0f);
        const auto started = Clock::now();
        if (auto done = networks.features(window, length, mel); !done) {
            std::fprintf(stderr, "features: %s\n", done.error().description.c_str());
            std::exit(1);
        }
        if (auto done = networks.encode(mel, encoded); !done) {
            std::fprintf(stderr, "encoder: %s\n", done.error().description.c_str());
            std::exit(1);
        }
        const auto encodedAt = Clock::now();
        state.reset();
        TdtDecoderV3 decoder(config);
        auto hypothesis = decoder.decodeWithTimings(
            encoded, networks, state,
            {.actualAudioFrames = static_cast<int>((end - start + 1279) / 1280),
             .contextFrameAdjustment = static_cast<int>(context / 1280),
             .isLastChunk = end >= total,
             .globalFrameOffset = static_cast<int>(start / 1280)});
        split.encoder += seconds(encodedAt - started);
        split.decoder += seconds(Clock::now() - encodedAt);
        if (!hypothesis) {
            std::fprintf(stderr, "decoder: %s\n", hypothesis.error().description().c_str());
            std::exit(1);
        }
        split.tokens += hypothesis->ySequence.size();
        if (!chunked || start + 238080 >= total) {
            break;
        }
    }
    return split;
}

// Release-to-text with and without the windows decoded while recording, medians of `rounds`.
int releaseToText(const std::shared_ptr<Recognizer>& recognizer, const std::vector<float>& source,
                  int rounds) {
    std::printf("\nrelease to text %8s %12s %14s %10s %8s\n", "audio", "whole", "windows ahead",
                "ahead", "same");
    for (const int duration : {30, 60}) {
        std::vector<float> audio(static_cast<std::size_t>(duration) * 16000);
        for (std::size_t i = 0; i < audio.size(); ++i) {
            audio[i] = source[i % source.size()];
        }
        std::vector<double> whole;
        std::vector<double> early;
        std::size_t ahead = 0;
        bool same = true;
        for (int round = 0; round < rounds; ++round) {
            auto started = Clock::now();
            auto full = recognizer->transcribe(audio, 16000);
            whole.push_back(seconds(Clock::now() - started));
            // While recording: 4096-sample blocks, each window decoded once it settles.
            IncrementalTranscription incremental(recognizer);
            for (std::size_t at = 0; at < audio.size(); at += 4096) {
                incremental.append(
                    std::span(audio).subspan(at, std::min<std::size_t>(4096, audio.size() - at)));
                if (!incremental.decodeSettledWindows()) {
                    std::fprintf(stderr, "a window failed to decode\n");
                    return 1;
                }
            }
            ahead = incremental.decodedWindows();
            started = Clock::now();
            auto finished = incremental.finish(audio, 16000);
            early.push_back(seconds(Clock::now() - started));
            if (!full || !finished) {
                std::fprintf(stderr, "transcription failed\n");
                return 1;
            }
            same = same && full->text == finished->text;
        }
        std::printf("%24d s %10.3f s %12.3f s %10zu %8s\n", duration, median(whole), median(early),
                    ahead, same ? "yes" : "NO");
    }
    return 0;
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A 30 s dictation in real time: 100 ms blocks; a worker decodes settled windows and, with
// `preview`, the words so far. Gives the average cores used while recording, how many previews
// were shown, and the time from the release to the text.
struct LiveDictation {
    double cores;
    int previews;
    double releaseToText; // negative: the finish failed
};

LiveDictation dictateLive(const std::shared_ptr<Recognizer>& recognizer,
                          const std::vector<float>& audio, bool preview) {
    IncrementalTranscription incremental(recognizer);
    std::atomic<bool> recording{true};
    int previews = 0;
    const double cpuStarted = cpuSeconds();
    const auto started = Clock::now();
    // As in the application: settled windows are decoded as soon as they settle (looked for
    // every 100 ms), the words so far once their pause has passed.
    std::thread worker([&] {
        auto nextPreview = Clock::now() + std::chrono::seconds(1);
        while (recording) {
            if (!incremental.decodeSettledWindows()) {
                return;
            }
            if (preview && Clock::now() >= nextPreview) {
                const auto previewStarted = Clock::now();
                const auto shown = incremental.preview();
                if (!shown) {
                    return;
                }
                previews += shown->has_value() ? 1 : 0; // none: it gave way
                const double took = seconds(Clock::now() - previewStarted);
                const double pause = IncrementalTranscription::previewPause(
                    took, static_cast<int>(std::thread::hardware_concurrency()));
                nextPreview = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(pause));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    constexpr std::size_t block = 1600;
    for (std::size_t at = 0; at < audio.size(); at += block) {
        incremental.append(std::span(audio).subspan(at, std::min(block, audio.size() - at)));
        std::this_thread::sleep_until(
            started + std::chrono::duration<double>(static_cast<double>(at + block) / 16000));
    }
    // The release: the finish runs at once, as the application's does, while the worker may
    // still be in a preview.
    const auto released = Clock::now();
    const double cpuAtRelease = cpuSeconds();
    const auto finished = incremental.finish(audio, 16000);
    const double releaseToText = seconds(Clock::now() - released);
    recording = false;
    worker.join();
    const double wall = seconds(released - started);
    return {(cpuAtRelease - cpuStarted) / wall, previews, finished ? releaseToText : -1};
}

int livePreviewCost(const std::shared_ptr<Recognizer>& recognizer,
                    const std::vector<float>& source) {
    std::vector<float> audio(30 * 16000);
    for (std::size_t i = 0; i < audio.size(); ++i) {
        audio[i] = source[i % source.size()];
    }
    std::printf(
        "\nwhile a 30 s dictation records   cores (average)   previews   release to text\n");
    for (const bool preview : {false, true}) {
        const auto live = dictateLive(recognizer, audio, preview);
        if (live.releaseToText < 0) {
            std::fprintf(stderr, "transcription failed\n");
            return 1;
        }
        std::printf("%-32s %10.2f %14d %15.3f s\n",
                    preview ? "windows ahead + words so far" : "windows ahead only", live.cores,
                    live.previews, live.releaseToText);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const fs::path modelSet = argc > 1 ? argv[1] : "/work/models/compiled/parakeet-tdt-0.6b-v3";
    const fs::path speech = argc > 2 ? argv[2] : "tests/fixtures/parakeet-tiny/longform/joined.wav";
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;

    const auto loadStarted = Clock::now();
    // Never the hub: a missing set is an error here, not a multi-gigabyte download.
    auto recognizer = Recognizer::open(ModelStore(modelSet));
    if (!recognizer) {
        std::fprintf(stderr, "cannot load %s: %s\n", modelSet.c_str(),
                     recognizer.error().description().c_str());
        return 1;
    }
    std::printf("model set loaded in %.2f s\n", seconds(Clock::now() - loadStarted));
    auto source = AudioConverter().resampleAudioFile(speech);
    if (!source || source->empty()) {
        std::fprintf(stderr, "cannot read %s\n", speech.c_str());
        return 1;
    }
    const ASRConfig config = (*recognizer)->config();
    auto& networks = *(*recognizer)->models().networks;
    const fs::path folder =
        fs::temp_directory_path() / ("quillo-bench-" + std::to_string(getpid()));
    fs::create_directories(folder);

    std::printf("%8s %10s %8s %12s %12s %14s %7s\n", "audio", "process", "RTF", "encoder",
                "decoder loop", "loop/encoder", "tokens");
    for (const int duration : {5, 15, 60}) {
        std::vector<float> audio(static_cast<std::size_t>(duration) * 16000);
        for (std::size_t i = 0; i < audio.size(); ++i) {
            audio[i] = (*source)[i % source->size()];
        }
        const auto file = folder / (std::to_string(duration) + "s.wav");
        if (!writeWav(file, audio)) {
            std::fprintf(stderr, "cannot write %s\n", file.c_str());
            return 1;
        }
        std::vector<double> totals;
        std::vector<Split> splits;
        for (int round = 0; round < rounds; ++round) {
            const auto started = Clock::now();
            auto result = (*recognizer)->transcribe(file);
            if (!result) {
                std::fprintf(stderr, "%s\n", result.error().description().c_str());
                return 1;
            }
            totals.push_back(seconds(Clock::now() - started));
            splits.push_back(timeStages(networks, config, audio));
        }
        std::vector<double> encoder;
        std::vector<double> decoder;
        for (const auto& split : splits) {
            encoder.push_back(split.encoder);
            decoder.push_back(split.decoder);
        }
        const double total = median(totals);
        std::printf("%6d s %8.3f s %8.3f %10.3f s %10.4f s %13.2f%% %7zu\n", duration, total,
                    total / duration, median(encoder), median(decoder),
                    100.0 * median(decoder) / median(encoder), splits.back().tokens);
    }
    fs::remove_all(folder);
    if (const int failed = releaseToText(*recognizer, *source, rounds); failed != 0) {
        return failed;
    }
    return livePreviewCost(*recognizer, *source);
}
