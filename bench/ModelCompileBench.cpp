// Compile and load times of a full-size Parakeet TDT model set, and peak resident memory.
// The checkpoint is the full-size random-weight one tools/reference makes (never committed):
//   QUILLO_BENCH_CHECKPOINT=/path/to/parakeet-tdt-random-full.nemo ModelCompileBench
// (default /work/models/parakeet-tdt-random-full.nemo). Working files go to $TMPDIR.

#include "ml/Checkpoint/NemoCheckpoint.hpp"
#include "ml/Compiled/CompiledModel.hpp"
#include "ml/Compiled/ModelCompiler.hpp"

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using namespace quillo::ml;

fs::path checkpointPath() {
    const char* configured = std::getenv("QUILLO_BENCH_CHECKPOINT");
    return configured != nullptr ? configured : "/work/models/parakeet-tdt-random-full.nemo";
}

fs::path workFolder() {
    return fs::temp_directory_path() / ("quillo-compile-bench-" + std::to_string(::getpid()));
}

void reportPeakMemory(benchmark::State& state) {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

bool haveCheckpoint(benchmark::State& state) {
    if (!fs::exists(checkpointPath())) {
        state.SkipWithError(
            ("no checkpoint at " + checkpointPath().string() + " (set QUILLO_BENCH_CHECKPOINT)")
                .c_str());
        return false;
    }
    return true;
}

// Reading the archive, configuration, tokenizer and tensor table; the weights stay on disk.
void BM_OpenCheckpoint(benchmark::State& state) {
    if (!haveCheckpoint(state)) {
        return;
    }
    for (auto _ : state) {
        auto checkpoint = NemoCheckpoint::open(checkpointPath());
        if (!checkpoint) {
            state.SkipWithError(checkpoint.error().description.c_str());
            return;
        }
        benchmark::DoNotOptimize(checkpoint->tensors().size());
    }
    reportPeakMemory(state);
}

// The whole compile: open, write four weights files (synced), headers, vocabulary, rename.
void BM_CompileModelSet(benchmark::State& state) {
    if (!haveCheckpoint(state)) {
        return;
    }
    const auto folder = workFolder();
    for (auto _ : state) {
        auto compiled = ModelCompiler::compile(checkpointPath(), folder / "set");
        if (!compiled) {
            state.SkipWithError(compiled.error().description.c_str());
            break;
        }
        state.PauseTiming();
        fs::remove_all(folder);
        state.ResumeTiming();
    }
    fs::remove_all(folder);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(fs::file_size(checkpointPath())));
    reportPeakMemory(state);
}

class CompiledSet {
public:
    CompiledSet() : folder_(workFolder() / "load") {
        ok_ = ModelCompiler::compile(checkpointPath(), folder_).hasValue();
    }
    ~CompiledSet() { fs::remove_all(folder_.parent_path()); }
    bool ok() const { return ok_; }
    const fs::path& folder() const { return folder_; }

private:
    fs::path folder_;
    bool ok_ = false;
};

// Opening the four folders: header checks and memory maps, no weight is read.
void BM_LoadCompiledSet(benchmark::State& state) {
    if (!haveCheckpoint(state)) {
        return;
    }
    CompiledSet set;
    for (auto _ : state) {
        for (const auto kind : allNetworkKinds) {
            auto model = CompiledModel::open(set.folder() / modelFolderName(kind));
            if (!model) {
                state.SkipWithError(model.error().description.c_str());
                return;
            }
            benchmark::DoNotOptimize(model->tensors().size());
        }
    }
    reportPeakMemory(state);
}

// Opening the set and reading every weight byte once (from the page cache when warm): what a
// network pays at most to bring its weights in.
void BM_LoadAndReadAllWeights(benchmark::State& state) {
    if (!haveCheckpoint(state)) {
        return;
    }
    CompiledSet set;
    std::int64_t bytes = 0;
    for (auto _ : state) {
        std::uint64_t sum = 0;
        for (const auto kind : allNetworkKinds) {
            auto model = CompiledModel::open(set.folder() / modelFolderName(kind));
            for (const auto& tensor : model->tensors()) {
                const auto view = model->find(tensor.name)->bytes;
                for (std::size_t i = 0; i < view.size(); i += 64) {
                    sum += static_cast<std::uint8_t>(view[i]);
                }
                bytes += static_cast<std::int64_t>(view.size());
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(bytes);
    reportPeakMemory(state);
}

BENCHMARK(BM_OpenCheckpoint)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CompileModelSet)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_LoadCompiledSet)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_LoadAndReadAllWeights)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
