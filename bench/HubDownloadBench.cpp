// Fetching the tiny model set from a hub on 127.0.0.1: a compiled set file by file, and a NeMo
// checkpoint downloaded and compiled in place (the path the default repository takes).
//   HubDownloadBench [--benchmark_filter=...]
#include "speech/Hub/DownloadUtils.hpp"
#include "speech/support/HubTestSupport.hpp"
#include "speech/support/TestHub.hpp" // httplib first

#include <benchmark/benchmark.h>
#include <sys/resource.h>

namespace {

namespace fs = std::filesystem;
using namespace quillo;

void fetchFrom(benchmark::State& state, test::TestHub& hub) {
    const auto environment = test::hubEnvironment(hub.baseUrl());
    for (auto _ : state) {
        const test::TemporaryFolder base; // making and removing it is a small part of the time
        const auto fetched =
            speech::DownloadUtils::downloadRepo(speech::Repo::parakeet, base.path(), std::nullopt);
        if (!fetched) {
            state.SkipWithError(fetched.error().description().c_str());
            return;
        }
    }
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_FetchCompiledTinySet(benchmark::State& state) {
    test::TestHub hub(speech::repoRemotePath(speech::Repo::parakeet));
    hub.addTree(test::compiledTinySet());
    fetchFrom(state, hub);
}
BENCHMARK(BM_FetchCompiledTinySet)->Unit(benchmark::kMillisecond);

void BM_FetchAndCompileTinyCheckpoint(benchmark::State& state) {
    test::TestHub hub(speech::repoRemotePath(speech::Repo::parakeet));
    hub.addFile("parakeet-tdt-tiny.nemo", test::TestHub::readFile(test::tinyCheckpoint()));
    hub.redirectDownloads(true);
    fetchFrom(state, hub);
}
BENCHMARK(BM_FetchAndCompileTinyCheckpoint)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
