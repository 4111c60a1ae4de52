// Key press -> capture running: how long beginCapture takes to have the microphone stream
// running, with the warm stream (every dictation) and after the warm stream was lost (the
// fallback builds a fresh one). Run inside tests/harness/desktop-session.sh (it needs a sound
// server). A measurement, not a test: nothing here passes or fails.
#include "app/Services/Recording/AudioRecorderService.hpp"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace {

using quillo::app::AudioRecorderService;
using Clock = std::chrono::steady_clock;

// Runs the event loop until `done` holds or `ms` have passed.
template <typename Done>
bool runUntil(Done done, int ms) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > ms) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

void prepare(AudioRecorderService& recorder) {
    bool ready = false;
    recorder.prepareRecording([&](auto) { ready = true; });
    if (!runUntil([&] { return ready; }, 10'000)) {
        throw std::runtime_error("the recorder did not get ready");
    }
}

void reportWorst(benchmark::State& state, std::vector<double>& seconds) {
    if (seconds.empty()) {
        return;
    }
    std::ranges::sort(seconds);
    state.counters["p50_ms"] = seconds[seconds.size() / 2] * 1e3;
    state.counters["p95_ms"] = seconds[seconds.size() * 95 / 100] * 1e3;
    state.counters["max_ms"] = seconds.back() * 1e3;
}

// Times one beginCapture (the key press) until the stream runs; false when it did not start.
bool timeBeginCapture(benchmark::State& state, AudioRecorderService& recorder,
                      std::vector<double>& seconds) {
    const auto start = Clock::now();
    recorder.beginCapture();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(elapsed);
    seconds.push_back(elapsed);
    if (!recorder.isCapturing()) {
        state.SkipWithError("capture did not start");
        return false;
    }
    return true;
}

void BM_BeginCaptureWarm(benchmark::State& state) {
    AudioRecorderService recorder;
    prepare(recorder);
    std::vector<double> seconds;
    for (auto _ : state) {
        prepare(recorder);
        if (!timeBeginCapture(state, recorder, seconds)) {
            break;
        }
        runUntil([] { return false; }, 30);
        recorder.stopRecording();
    }
    recorder.cleanupTempFile();
    reportWorst(state, seconds);
}
BENCHMARK(BM_BeginCaptureWarm)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

// No warm stream (first dictation before warm-up finished, or the stream was lost): the
// recorder opens a fresh stream on the spot.
void BM_BeginCaptureCold(benchmark::State& state) {
    std::vector<double> seconds;
    for (auto _ : state) {
        AudioRecorderService recorder;
        if (!timeBeginCapture(state, recorder, seconds)) {
            break;
        }
        recorder.stopRecording();
        recorder.cleanupTempFile();
    }
    reportWorst(state, seconds);
}
BENCHMARK(BM_BeginCaptureCold)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
