// Encoding a full personal vocabulary (150 terms: names, product words, jargon) into tokens, as
// the application does whenever the vocabulary changes, and loading the tokenizer. With the
// committed tokenizers: the tiny model's (BPE, case-folding rules), a byte-fallback BPE one and
// a unigram one.

#include "ml/Checkpoint/TarReader.hpp"
#include "speech/Tokenizer/SentencePieceEncoder.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace quillo::speech {
namespace {

// Root folder for every tokenizer fixture, fixed at build time by the QUILLO_FIXTURES_DIR macro.
const std::filesystem::path fixtures(QUILLO_FIXTURES_DIR);

// Reads the whole file as raw bytes; if the file cannot be opened the iterators meet at once and
// the result is an empty string.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream stream(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), {}};
}

// The serialized tokenizer: 0 the tiny model's (inside its checkpoint), 1 the byte-fallback BPE
// one, 2 the unigram one.
std::string tokenizerBytes(std::int64_t index) {
    // The index is the benchmark's range argument, so 1 and 2 map to the standalone model files.
    if (index == 1) {
        return readFile(fixtures / "tokenizer-pieces" / "tokenizer.model");
    }
    if (index == 2) {
        return readFile(fixtures / "tokenizer-encoding" / "unigram.model");
    }
    // Any other index, 0 in practice, takes the tokenizer out of the tiny checkpoint archive.
    const auto archive = readFile(fixtures / "parakeet-tiny" / "tiny.nemo");
    // If the archive cannot be listed, valueOr yields an empty list, the loop is skipped and an
    // empty string is returned.
    const auto members = ml::listTarMembers(std::as_bytes(std::span(archive)));
    for (const auto& member : members.valueOr(std::vector<ml::TarMember>{})) {
        if (member.name.ends_with("tokenizer.model")) {
            // Offsets come from listing this same string, so the substring is exactly the member's
            // bytes.
            return archive.substr(member.offset, member.size);
        }
    }
    // An archive with no member ending in tokenizer.model also gives empty bytes.
    return {};
}

// Indexed by the same range argument as tokenizerBytes, so the order must match indices 0 to 2.
constexpr std::array<const char*, 3> tokenizerNames{"tiny BPE", "byte-fallback BPE", "unigram"};

std::vector<std::string> vocabulary() {
    const std::vector<std::string> words{
        "Quillo",      "Kubernetes",  "PostgreSQL",     "PipeWire",         "Zoë Saldaña",
        "GPT-4o",      "COVID-19",    "O'Brien",        "Dvořák",           "New York City",
        "naïve Bayes", "TensorFlow",  "Wayland",        "systemd-resolved", "Grafana Loki",
        "async/await", "Ångström",    "McAllister",     "Nguyễn Văn An",    "HIPAA compliance",
        "Reykjavík",   "Tchaikovsky", "pyproject.toml", "Schrödinger",      "Kafka Streams",
    };
    std::vector<std::string> terms;
    // Repeats the 25 words until there are 150 terms, adding the round number from the second
    // round on, so every term is distinct: i = 25 gives "Quillo 1", and i = 149 gives 149 % 25 =
    // 24 and 149 / 25 = 5, so "Kafka Streams 5".
    for (std::size_t i = 0; terms.size() < 150; ++i) {
        const auto& word = words[i % words.size()];
        terms.push_back(i < words.size() ? word : word + " " + std::to_string(i / words.size()));
    }
    return terms;
}

Expected<SentencePieceEncoder, std::string> tokenizer(std::int64_t index) {
    const auto bytes = tokenizerBytes(index);
    return SentencePieceEncoder::fromModelProto(std::as_bytes(std::span(bytes)));
}

void encodeVocabulary(benchmark::State& state) {
    auto encoder = tokenizer(state.range(0));
    // A tokenizer that fails to load skips this benchmark and shows the loader's message.
    if (!encoder) {
        state.SkipWithError(encoder.error().c_str());
        return;
    }
    const auto terms = vocabulary();
    std::size_t tokens = 0;
    for (auto _ : state) {
        // Reset on each pass so the counter reports one pass over the vocabulary, not a running
        // total.
        tokens = 0;
        for (const auto& term : terms) {
            auto ids = encoder->encode(term);
            tokens += ids.size();
            benchmark::DoNotOptimize(ids.data());
        }
    }
    state.counters["tokens"] = static_cast<double>(tokens);
    state.SetLabel(tokenizerNames[static_cast<std::size_t>(state.range(0))]);
}
BENCHMARK(encodeVocabulary)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

void loadTokenizer(benchmark::State& state) {
    const auto bytes = tokenizerBytes(state.range(0));
    for (auto _ : state) {
        // The bytes are read once outside the loop, so only parsing is timed and file reading is
        // not.
        auto encoder = SentencePieceEncoder::fromModelProto(std::as_bytes(std::span(bytes)));
        benchmark::DoNotOptimize(encoder.hasValue());
    }
    state.SetLabel(tokenizerNames[static_cast<std::size_t>(state.range(0))]);
}
BENCHMARK(loadTokenizer)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace quillo::speech

BENCHMARK_MAIN();
