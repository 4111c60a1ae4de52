// Vocabulary boosting's cost on a full-size model set (random weights): the TDT decoder loop over
// one 15 s window's encoder output without boosting and with a 150-term tree, in interleaved
// rounds, and the time to build the tree for 150 terms.
//
//   BenchBoosting [MODEL_SET_DIR] [SPEECH.wav] [ROUNDS] [MODE]
//
// MODE "all" (default) prints the table; "none", "tree0" or "tree" decodes once without
// boosting, with the tree at alpha 0 (all the work, same tokens) or at the default alpha, for
// instruction counts of the decoder loop alone (the machine may be busy; counts do not care):
//   valgrind --tool=callgrind --instr-atstart=no BenchBoosting SET WAV 1 tree

#include "WallClock.hpp"
#include "speech/ASR/TDT/TdtDecoderV3.hpp"
#include "speech/Audio/AudioConverter.hpp"
#include "speech/Boosting/BoostingTree.hpp"
#include "speech/Boosting/VocabularyBoosting.hpp"
#include "speech/ModelSet/ModelSet.hpp"
#include "speech/ModelSet/ModelStore.hpp"

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#endif

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace quillo;
using namespace quillo::speech;
using namespace quillo::bench;
namespace fs = std::filesystem;

// 150 terms of 1 to 5 tokens each (a name is a few word pieces), drawn from the vocabulary.
std::vector<std::vector<std::int32_t>> termTokens(int vocabulary) {
    std::mt19937 random(20261213);
    std::uniform_int_distribution<int> length(1, 5);
    std::uniform_int_distribution<int> token(0, vocabulary - 1);
    std::vector<std::vector<std::int32_t>> terms(150);
    for (auto& term : terms) {
        term.resize(static_cast<std::size_t>(length(random)));
        for (auto& id : term) {
            id = token(random);
        }
    }
    return terms;
}

double processCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct Decoded {
    double seconds = 0;
    double cpuSeconds = 0; // of every thread of the process
    std::size_t tokens = 0;
};

Decoded decodeOnce(const ModelSet& models, const ASRConfig& config,
                   const ml::EncodedWindow& encoder,
                   const std::shared_ptr<const BoostingTree>& tree, float alpha) {
    const auto sizes = models.networks->sizes();
    auto state = TdtDecoderState::make(sizes.predictionLayers, sizes.predictionHidden);
    TdtDecoderV3 decoder(config);
    if (tree) {
        decoder.useBoosting(tree, alpha);
    }
    const auto started = Clock::now();
    const double cpuStarted = processCpuSeconds();
    CALLGRIND_START_INSTRUMENTATION;
    auto hypothesis = decoder.decodeWithTimings(encoder, *models.networks, state,
                                                {.actualAudioFrames = encoder.validFrames});
    CALLGRIND_STOP_INSTRUMENTATION;
    const double cpu = processCpuSeconds() - cpuStarted;
    const double elapsed = seconds(Clock::now() - started);
    if (!hypothesis) {
        std::fprintf(stderr, "decoder: %s\n", hypothesis.error().description().c_str());
        std::exit(1);
    }
    return {elapsed, cpu, hypothesis->ySequence.size()};
}

// The encoder output of one 15 s window of `speech` (repeated to fill it), or nothing.
std::optional<ml::EncodedWindow> encodeWindow(const ModelSet& models,
                                              const std::vector<float>& speech) {
    std::vector<float> window(240000);
    for (std::size_t i = 0; i < window.size(); ++i) {
        window[i] = speech[i % speech.size()];
    }
    ml::MelFeatures mel;
    if (auto done = models.networks->features(window, 240000, mel); !done) {
        std::fprintf(stderr, "features: %s\n", done.error().description.c_str());
        return std::nullopt;
    }
    ml::EncodedWindow encoded;
    if (auto done = models.networks->encode(mel, encoded); !done) {
        std::fprintf(stderr, "encoder: %s\n", done.error().description.c_str());
        return std::nullopt;
    }
    return encoded;
}

} // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const fs::path modelSet = argc > 1 ? argv[1] : "/work/models/compiled/parakeet-tdt-0.6b-v3";
    const fs::path speech = argc > 2 ? argv[2] : "tests/fixtures/parakeet-tiny/longform/joined.wav";
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 7;
    const std::string mode = argc > 4 ? argv[4] : "all";

    // Never the hub: a missing set is an error here, not a multi-gigabyte download.
    auto models = ModelStore(modelSet).load();
    if (!models) {
        std::fprintf(stderr, "cannot load %s: %s\n", modelSet.c_str(),
                     models.error().description().c_str());
        return 1;
    }
    auto source = AudioConverter().resampleAudioFile(speech);
    if (!source || source->empty()) {
        std::fprintf(stderr, "cannot read %s\n", speech.c_str());
        return 1;
    }
    // One full 15 s window of speech through the front end and the encoder, once; for counting
    // instructions, where the encoder would take hours, a window of random encoder frames.
    ml::EncodedWindow encoder;
    if (mode == "all") {
        auto computed = encodeWindow(*models, *source);
        if (!computed) {
            return 1;
        }
        encoder = std::move(*computed);
    } else {
        encoder.dim = models->networks->sizes().encoderDim;
        encoder.frames = 188;
        encoder.validFrames = 188;
        encoder.values.resize(static_cast<std::size_t>(encoder.dim * encoder.frames));
        std::mt19937 random(11);
        std::normal_distribution<float> value(0.0f, 1.0f);
        for (auto& element : encoder.values) {
            element = value(random);
        }
    }

    const ASRConfig config;
    const int vocabulary = config.tdtConfig.blankId;
    const auto terms = termTokens(vocabulary);
    const VocabularyBoostingOptions options;
    std::vector<double> builds;
    std::size_t states = 0;
    for (int i = 0; i < 201; ++i) {
        const auto started = Clock::now();
        const auto built = BoostingTree::build(terms, options.contextScore, options.depthScaling);
        builds.push_back(seconds(Clock::now() - started));
        states = built.stateCount();
    }
    const auto tree = std::make_shared<const BoostingTree>(
        BoostingTree::build(terms, options.contextScore, options.depthScaling));

    if (mode != "all") {
        const auto decoded = mode == "none" ? decodeOnce(*models, config, encoder, nullptr, 0.0f)
                                            : decodeOnce(*models, config, encoder, tree,
                                                         mode == "tree0" ? 0.0f : options.alpha);
        std::printf("%s: %.4f s, %zu tokens\n", mode.c_str(), decoded.seconds, decoded.tokens);
        return 0;
    }

    std::printf("tree for 150 terms: %zu states, built in %.1f us (median of %zu)\n", states,
                median(builds) * 1e6, builds.size());
    // What boosting adds to one token step, alone: the tree's score row of a new state and the
    // fused choice over every label (the loop does the first after each emitted token, the
    // second at each step the joint decides for a token).
    {
        std::vector<float> labels(static_cast<std::size_t>(vocabulary));
        std::mt19937 random(7);
        std::normal_distribution<float> logit(0.0f, 3.0f);
        for (auto& value : labels) {
            value = logit(random);
        }
        std::vector<float> row(labels.size());
        std::vector<double> steps;
        std::size_t picked = 0;
        std::int32_t state = BoostingTree::rootState;
        for (int repeat = 0; repeat < 2001; ++repeat) {
            const auto started = Clock::now();
            tree->scores(state, row);
            std::size_t best = 0; // as the decoder loop picks
            float bestScore = -std::numeric_limits<float>::infinity();
            for (std::size_t label = 0; label < labels.size(); ++label) {
                const float score = labels[label] + row[label] * options.alpha;
                if (score > bestScore) {
                    bestScore = score;
                    best = label;
                }
            }
            state = tree->next(state, terms[static_cast<std::size_t>(repeat) % terms.size()][0]);
            steps.push_back(seconds(Clock::now() - started));
            picked += best;
        }
        std::printf("fusion work per token step over %d labels: %.2f us (median of %zu; %zu)\n",
                    vocabulary, median(steps) * 1e6, steps.size(), picked % 10);
    }
    decodeOnce(*models, config, encoder, tree, options.alpha); // warm-up
    const char* names[3] = {"no boosting", "150 terms, alpha 0", "150 terms, default alpha"};
    const float alphas[3] = {0.0f, 0.0f, options.alpha};
    std::vector<double> wall[3], cpu[3];
    std::size_t tokens[3] = {};
    for (int round = 0; round < rounds; ++round) {
        for (int variant = 0; variant < 3; ++variant) {
            const auto decoded = decodeOnce(*models, config, encoder, variant == 0 ? nullptr : tree,
                                            alphas[variant]);
            wall[variant].push_back(decoded.seconds);
            cpu[variant].push_back(decoded.cpuSeconds);
            tokens[variant] = decoded.tokens;
        }
    }
    std::printf("decoder loop over %d frames, median of %d interleaved rounds (alpha %.1f):\n",
                encoder.validFrames, rounds, options.alpha);
    std::printf("  %-26s %9s %7s %9s %7s %7s\n", "", "wall", "", "cpu", "", "tokens");
    for (int variant = 0; variant < 3; ++variant) {
        std::printf("  %-26s %8.4fs %+6.1f%% %8.4fs %+6.1f%% %7zu\n", names[variant],
                    median(wall[variant]), 100.0 * (median(wall[variant]) / median(wall[0]) - 1.0),
                    median(cpu[variant]), 100.0 * (median(cpu[variant]) / median(cpu[0]) - 1.0),
                    tokens[variant]);
    }
    return 0;
}
