// Key release -> text handed to the focused application, for on-device dictations through the
// real session controller, recorder (PulseAudio) and recognition service, beside the engine's
// own time for the same length of audio. The difference is what the application adds.
// Measured twice in one run: with AI formatting off, and with it on but no token saved (the
// keyring on the desktop's Secret Service holds none; the proxy is a closed port on
// 127.0.0.1), which must cost nothing extra.
// Run it inside the test desktop (it needs the sound server and its virtual microphone):
//   tests/harness/desktop-session.sh build/release/bench/dictation_latency SET [N] [HOLD_S]
// SET is a compiled model set (quillo-compile-model); the clip played into the microphone
// is the tiny fixture's "long" clip. A measurement, not a test: nothing here passes or fails.
#include "app/Platform/Keys/KeyEventTap.hpp"
#include "app/QuilloApplication.hpp"
#include "app/Services/Cloud/ChatCompletionsClient.hpp"
#include "app/Services/Hotkey/HotkeyService.hpp"
#include "app/Services/OnDevice/ParakeetTranscriptionService.hpp"
#include "app/Services/Recording/AudioRecorderService.hpp"
#include "app/Services/Recording/SoundFeedbackService.hpp"
#include "app/State/AppState.hpp"
#include "speech/Audio/AudioConverter.hpp"
#include "speech/ModelSet/ModelStore.hpp"
#include "speech/Recognizer.hpp"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace {

using namespace quillo;
using namespace quillo::app;
using Clock = std::chrono::steady_clock;

// Keys are pressed by calling the hotkey service's callbacks; the tap only has to start.
class QuietTap : public KeyEventTap {
public:
    bool start(Handler) override { return running_ = true; }
    void stop() override { running_ = false; }
    bool isRunning() const override { return running_; }
    void setSpaceCaptured(bool) override {}

private:
    bool running_ = false;
};

template <typename Condition>
bool waitFor(Condition condition, int timeoutMs) {
    QElapsedTimer waited;
    waited.start();
    while (!condition() && waited.elapsed() < timeoutMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    return condition();
}

void pause(int ms) {
    waitFor([] { return false; }, ms);
}

double seconds(Clock::duration elapsed) {
    return std::chrono::duration<double>(elapsed).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

// The clip repeated to `length` samples at 16 kHz: what the engine hears of a dictation that
// long.
std::vector<float> speechOfLength(const std::vector<float>& clip, std::size_t length) {
    std::vector<float> samples;
    samples.reserve(length);
    while (samples.size() < length) {
        const auto take = std::min(clip.size(), length - samples.size());
        samples.insert(samples.end(), clip.begin(), clip.begin() + static_cast<long>(take));
    }
    return samples;
}

// The engine alone on the same amount of audio: the median of `runs` requests after one warm-up.
std::optional<double> engineSeconds(const std::filesystem::path& set,
                                    const std::vector<float>& samples, int runs) {
    auto recognizer = speech::Recognizer::open(speech::ModelStore(set));
    if (!recognizer) {
        std::fprintf(stderr, "engine: %s\n", recognizer.error().description().c_str());
        return std::nullopt;
    }
    std::vector<double> times;
    for (int i = 0; i <= runs; ++i) {
        const auto started = Clock::now();
        if (!(*recognizer)->transcribe(samples, 16000)) {
            return std::nullopt;
        }
        if (i > 0) {
            times.push_back(seconds(Clock::now() - started));
        }
    }
    return median(times);
}

struct Dictations {
    std::vector<double> releaseToTyped;
    std::vector<double> recorded;
};

// `count` dictations of `hold` seconds of the clip, after one that warms up and is not counted.
std::optional<Dictations> dictate(HotkeyService& hotkey, AudioRecorderService& recorder,
                                  const AppState& state, std::optional<Clock::time_point>& typedAt,
                                  const std::filesystem::path& clipFile, int count, double hold) {
    Dictations measured;
    for (int i = 0; i <= count; ++i) {
        QProcess player;
        player.start(QStringLiteral("paplay"),
                     {QStringLiteral("--device=vsink"), QString::fromStdString(clipFile.string())});
        player.waitForStarted(5000);
        hotkey.onKeyDown();
        if (!waitFor([&] { return recorder.isCapturing(); }, 5000)) {
            std::fprintf(stderr, "the recorder did not start\n");
            return std::nullopt;
        }
        pause(static_cast<int>(hold * 1000));
        measured.recorded.push_back(recorder.recordingDuration());
        typedAt.reset();
        const auto released = Clock::now();
        hotkey.onKeyUp();
        if (!waitFor([&] { return typedAt.has_value(); }, 60'000)) {
            std::fprintf(stderr, "dictation %d typed nothing (%s)\n", i,
                         state.recordingState().text().toUtf8().constData());
            return std::nullopt;
        }
        if (i > 0) {
            measured.releaseToTyped.push_back(seconds(*typedAt - released));
        }
        player.kill();
        player.waitForFinished(2000);
        waitFor([&] { return state.recordingState().isIdle(); }, 5000);
        pause(200);
    }
    return measured;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: dictation_latency MODEL_SET_DIR [DICTATIONS] [HOLD_SECONDS]\n");
        return 2;
    }
    const std::filesystem::path set = argv[1];
    const int dictations = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
    const double hold = argc > 3 ? std::max(0.5, std::atof(argv[3])) : 5.0;
    const std::filesystem::path clipFile =
        std::filesystem::path(QUILLO_FIXTURES_DIR) / "parakeet-tiny" / "clips" / "long.wav";

    QCoreApplication application(argc, argv);
    QTemporaryDir home;
    auto state = std::make_unique<AppState>(
        std::make_unique<QSettings>(home.filePath("settings.ini"), QSettings::IniFormat));
    HotkeyService hotkey(std::make_unique<QuietTap>());
    AudioRecorderService recorder;
    SoundFeedbackService cues{QUrl(), QUrl()};
    ParakeetTranscriptionService recogniser(QString::fromStdString(set.string()));
    recogniser.setConfidenceThreshold(0); // a random-weight set is never confident

    std::optional<Clock::time_point> typedAt;
    DictationServices parts;
    parts.appState = state.get();
    parts.hotkeyService = &hotkey;
    parts.audioRecorder = &recorder;
    parts.localTranscriptionService = &recogniser;
    parts.soundFeedback = &cues;
    parts.modelFileExists = [] { return true; };
    // The token comes the application's own way (this desktop's keyring holds none); the
    // proxy is a port on this machine where nothing listens.
    qunsetenv("QUILLO_API_TOKEN");
    ChatCompletionsClient formatter(*ProxyBaseUrl::parse(QStringLiteral("http://127.0.0.1:9")));
    parts.llmService = &formatter;
    parts.typeText = [&](const QString&) { typedAt = Clock::now(); };
    QuilloApplication controller(parts);
    controller.start();
    if (!waitFor([&] { return controller.session().hotkeySetupDone() && recogniser.isLoaded(); },
                 120'000)) {
        std::fprintf(stderr, "the model set did not load from %s\n", set.string().c_str());
        return 1;
    }
    bool warm = false;
    recorder.warmup([&] { warm = true; });
    waitFor([&] { return warm; }, 10'000);

    state->setEnableFormatting(false);
    const auto plain = dictate(hotkey, recorder, *state, typedAt, clipFile, dictations, hold);
    state->setEnableFormatting(true);
    const auto noToken = dictate(hotkey, recorder, *state, typedAt, clipFile, dictations, hold);
    if (!plain || !noToken) {
        return 1;
    }

    auto clip = speech::AudioConverter().resampleAudioFile(clipFile);
    if (!clip) {
        return 1;
    }
    const double heard = median(plain->recorded);
    const auto engine =
        engineSeconds(set, speechOfLength(*clip, static_cast<std::size_t>(heard * 16000)), 5);
    if (!engine) {
        return 1;
    }
    const double app = median(plain->releaseToTyped);
    const double formatting = median(noToken->releaseToTyped);
    std::printf("dictations %d each way, recorded %.2f s each (median)\n", dictations, heard);
    std::printf("                              formatting off   on, no token\n");
    std::printf("release -> typed (median)   %14.1f ms %11.1f ms\n", app * 1e3, formatting * 1e3);
    std::printf("engine alone, same length   %14.1f ms\n", *engine * 1e3);
    std::printf("added by the application    %14.1f ms %11.1f ms\n", (app - *engine) * 1e3,
                (formatting - *engine) * 1e3);
    return 0;
}
