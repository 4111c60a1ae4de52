// Preprocessor + encoder time for 2 s, 5 s and 15 s of speech inside the 240 000-sample
// window, with 1 and 2 threads, on random weights of the full Parakeet TDT 0.6B v3 shapes
// (timing does not depend on the values): the checkpoint tools/reference makes
// (QUILLO_BENCH_CHECKPOINT overrides its path), or weights generated here when it is absent.
// QUILLO_BENCH_PRECISION=bf16|int8 stores those weights as a set compiled at that precision
// stores them; QUILLO_BENCH_SET=DIR loads a compiled set instead (its preprocessor and
// encoder folders, at whatever precision it was compiled).
// Run the Release build:
//   build/release/bench/BenchEncoder --benchmark_min_time=3
#include "SpeechLikeAudio.hpp"
#include "ml/Checkpoint/NemoCheckpoint.hpp"
#include "ml/Compiled/CompiledModel.hpp"
#include "ml/Compiled/WeightQuantiser.hpp"
#include "ml/Parakeet/ConformerEncoder.hpp"
#include "ml/Parakeet/MelFrontEnd.hpp"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

namespace {

using quillo::ml::ConformerEncoder;
using quillo::ml::DataType;
using quillo::ml::MelFrontEnd;
using quillo::ml::ParakeetConfig;
using quillo::ml::Precision;
using quillo::ml::TensorRef;
using quillo::ml::WeightSource;

using quillo::bench::kWindowSamples;
using quillo::bench::processCpuSeconds;
using quillo::bench::speechLikeAudio;

// Every preprocessor and encoder tensor of the v3 model, filled with small uniform values.
class RandomV3Weights : public WeightSource {
public:
    // With frontEndOnly set, only the window and filterbank are generated, which is what the
    // front-end-only benchmark uses.
    explicit RandomV3Weights(bool frontEndOnly = false) {
        addFrontEnd();
        if (!frontEndOnly) {
            addEncoder();
        }
    }

    const ParakeetConfig& config() const override { return config_; }
    // A lookup returns a view over bytes owned by this object, so the view is only valid while the
    // object lives; any name that was never added gives nullopt.
    std::optional<TensorRef> find(std::string_view name) const override {
        auto found = tensors_.find(std::string(name));
        if (found == tensors_.end()) {
            return std::nullopt;
        }
        const auto& [shape, values] = found->second;
        return TensorRef{std::string(name), DataType::Float32, shape,
                         std::as_bytes(std::span(values))};
    }

private:
    // Conv 0 is a full 3x3 convolution from one input channel, convs 2 and 5 have one input
    // channel per filter, and convs 3 and 6 are 1x1 over all ch channels; every shape follows from
    // the config.
    void addEncoder() {
        const auto& c = config_;
        const std::int64_t d = c.modelDim;
        const std::int64_t ch = c.subsamplingChannels;
        const std::int64_t heads = c.heads;
        add("encoder.pre_encode.conv.0.weight", {ch, 1, 3, 3}, 0.3f);
        add("encoder.pre_encode.conv.0.bias", {ch}, 0.1f);
        for (const char* dw : {"2", "5"}) {
            add(std::string("encoder.pre_encode.conv.") + dw + ".weight", {ch, 1, 3, 3}, 0.3f);
            add(std::string("encoder.pre_encode.conv.") + dw + ".bias", {ch}, 0.1f);
        }
        for (const char* pw : {"3", "6"}) {
            add(std::string("encoder.pre_encode.conv.") + pw + ".weight", {ch, ch, 1, 1}, 0.06f);
            add(std::string("encoder.pre_encode.conv.") + pw + ".bias", {ch}, 0.1f);
        }
        // This layer takes ch × 16 inputs, so the subsampling stack must leave 16 values per
        // channel for each frame.
        add("encoder.pre_encode.out.weight", {d, ch * 16}, 0.015f);
        add("encoder.pre_encode.out.bias", {d}, 0.1f);
        const std::int64_t ff = c.feedForwardDim;
        for (std::int32_t layer = 0; layer < c.layers; ++layer) {
            const auto p = "encoder.layers." + std::to_string(layer) + ".";
            for (const char* norm : {"norm_feed_forward1", "norm_self_att", "norm_conv",
                                     "norm_feed_forward2", "norm_out"}) {
                // The norm scales are centred on 1 with a spread of 0.1, so they fall in [0.9,
                // 1.1); the biases are centred on 0.
                add(p + norm + ".weight", {d}, 0.1f, 1.0f);
                add(p + norm + ".bias", {d}, 0.1f);
            }
            for (const char* block : {"feed_forward1", "feed_forward2"}) {
                // Each feed-forward block widens from d to ff and then narrows back to d, and no
                // biases are added for these linears.
                add(p + block + ".linear1.weight", {ff, d}, 0.03f);
                add(p + block + ".linear2.weight", {d, ff}, 0.015f);
            }
            for (const char* linear :
                 {"linear_q", "linear_k", "linear_v", "linear_out", "linear_pos"}) {
                add(p + "self_attn." + linear + ".weight", {d, d}, 0.03f);
            }
            // The per-head bias is [heads, d / heads], so d must divide evenly by heads.
            add(p + "self_attn.pos_bias_u", {heads, d / heads}, 0.1f);
            add(p + "self_attn.pos_bias_v", {heads, d / heads}, 0.1f);
            // The first pointwise layer outputs twice the model width, while the second keeps it
            // at d.
            add(p + "conv.pointwise_conv1.weight", {2 * d, d, 1}, 0.03f);
            add(p + "conv.depthwise_conv.weight", {d, 1, c.convKernelSize}, 0.3f);
            add(p + "conv.pointwise_conv2.weight", {d, d, 1}, 0.03f);
            add(p + "conv.batch_norm.weight", {d}, 0.1f, 1.0f);
            add(p + "conv.batch_norm.bias", {d}, 0.1f);
            add(p + "conv.batch_norm.running_mean", {d}, 0.1f);
            // running_var is centred on 1 with a spread of 0.1, so every variance stays positive.
            add(p + "conv.batch_norm.running_var", {d}, 0.1f, 1.0f);
        }
    }

    // A Hann window and triangular mel filters, so the front end does its real amount of work.
    void addFrontEnd() {
        const auto& c = config_;
        // This is a Hann window, 0.5 − 0.5·cos(2πi/(N−1)): it is 0 at both ends and close to 1 in
        // the middle.
        std::vector<float> window(static_cast<std::size_t>(c.windowLength));
        for (std::size_t i = 0; i < window.size(); ++i) {
            window[i] = static_cast<float>(
                0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) /
                                     static_cast<double>(window.size() - 1)));
        }
        // emplace leaves an existing entry under the same name in place.
        tensors_.emplace("preprocessor.featurizer.window",
                         std::make_pair(std::vector<std::int64_t>{c.windowLength}, window));
        // There are fftSize / 2 + 1 bins in a one-sided spectrum; for example, 512 gives 257.
        const std::int32_t bins = c.fftSize / 2 + 1;
        // This is the usual HTK mel scale, and toHz is its exact inverse.
        auto toMel = [](double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); };
        auto toHz = [](double mel) { return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0); };
        // The melBands + 2 edges are evenly spaced in mel from 0 to Nyquist; band b rises from
        // edges[b] to edges[b+1] and falls back to zero at edges[b+2].
        std::vector<double> edges(static_cast<std::size_t>(c.melBands + 2));
        for (std::size_t i = 0; i < edges.size(); ++i) {
            edges[i] = toHz(toMel(c.sampleRate / 2.0) * static_cast<double>(i) /
                            static_cast<double>(edges.size() - 1));
        }
        std::vector<float> fb(static_cast<std::size_t>(c.melBands * bins), 0.0f);
        for (std::int32_t b = 0; b < c.melBands; ++b) {
            const auto i = static_cast<std::size_t>(b);
            for (std::int32_t k = 0; k < bins; ++k) {
                // Bin k sits at k·sampleRate/fftSize Hz; for example, 16000 / 512 puts bins 31.25
                // Hz apart.
                const double hz = static_cast<double>(k) * c.sampleRate / c.fftSize;
                const double rise = (hz - edges[i]) / (edges[i + 1] - edges[i]);
                const double fall = (edges[i + 2] - hz) / (edges[i + 2] - edges[i + 1]);
                // Clamping the smaller of rise and fall at zero gives a triangle that peaks at 1
                // on the middle edge; the result is stored row-major as [band][bin].
                fb[i * static_cast<std::size_t>(bins) + static_cast<std::size_t>(k)] =
                    static_cast<float>(std::max(0.0, std::min(rise, fall)));
            }
        }
        tensors_.emplace("preprocessor.featurizer.fb",
                         std::make_pair(std::vector<std::int64_t>{1, c.melBands, bins}, fb));
    }

    // The element count is the product of the extents; for example, {ch, 1, 3, 3} gives 9·ch
    // values.
    void add(const std::string& name, std::vector<std::int64_t> shape, float spread,
             float centre = 0.0f) {
        std::int64_t count = 1;
        for (auto extent : shape) {
            count *= extent;
        }
        std::vector<float> values(static_cast<std::size_t>(count));
        for (auto& v : values) {
            // This is a xorshift64 step; because the seed is nonzero, the state never reaches
            // zero, and every run draws the same weights.
            state_ ^= state_ << 13;
            state_ ^= state_ >> 7;
            state_ ^= state_ << 17;
            // The top 24 bits divided by 2^24 give a value in [0, 1), which maps to [centre −
            // spread, centre + spread).
            const auto unit = static_cast<float>(state_ >> 40) / static_cast<float>(1 << 24);
            v = centre + spread * (2.0f * unit - 1.0f);
        }
        tensors_.emplace(name, std::make_pair(std::move(shape), std::move(values)));
    }

    ParakeetConfig config_; // the v3 defaults
    std::uint64_t state_ = 0x9e3779b97f4a7c15ull;
    std::map<std::string, std::pair<std::vector<std::int64_t>, std::vector<float>>> tensors_;
};

// Another source's weights as a set compiled at `precision` stores them.
class ReducedWeights : public WeightSource {
public:
    // Only a reference to base is kept, so base must outlive this object; in networks() the
    // temporary passed here lives until build returns.
    ReducedWeights(const WeightSource& base, Precision precision)
        : base_(base), precision_(precision) {}
    const ParakeetConfig& config() const override { return base_.config(); }
    // Converted tensors are cached by name. Names that are not reduced, or any name at Float32
    // precision, pass through from base unchanged, and a scale lookup for such a name gives
    // nullopt.
    std::optional<TensorRef> find(std::string_view name) const override {
        const std::string key(name);
        if (auto found = stored_.find(key); found != stored_.end()) {
            return found->second.ref;
        }
        // At Int8, a name ending in "_scale" loses those 6 characters to find the weight it
        // belongs to; for example, "x.weight_scale" becomes "x.weight".
        const bool scales = precision_ == Precision::Int8 && key.ends_with("_scale");
        const auto weightName = scales ? key.substr(0, key.size() - 6) : key;
        auto tensor = base_.find(weightName);
        if (!tensor || precision_ == Precision::Float32 || !quillo::ml::storedReduced(weightName)) {
            return scales ? std::nullopt : tensor;
        }
        if (precision_ == Precision::BFloat16) {
            // std::map nodes never move, so the ref stored here keeps pointing into entry.bytes as
            // later entries are added.
            auto& entry = stored_[key];
            entry.bytes = asBytes(quillo::ml::toBFloat16(*tensor));
            entry.ref = TensorRef{key, DataType::BFloat16, tensor->shape, entry.bytes};
            return entry.ref;
        }
        // A single quantisation fills both the weight and its scales, whichever of the two was
        // asked for first, so the later request for the other is served from the cache.
        const auto quantised = quillo::ml::quantisePerOutputChannel(*tensor);
        auto& weight = stored_[weightName];
        weight.bytes = asBytes(quantised.values);
        weight.ref = TensorRef{weightName, DataType::Int8, tensor->shape, weight.bytes};
        auto& scale = stored_[quillo::ml::int8ScalesName(weightName)];
        scale.bytes = asBytes(quantised.scales);
        scale.ref = TensorRef{quillo::ml::int8ScalesName(weightName),
                              DataType::Float32,
                              {static_cast<std::int64_t>(quantised.scales.size())},
                              scale.bytes};
        return stored_[key].ref;
    }

private:
    struct Stored {
        std::vector<std::byte> bytes;
        TensorRef ref;
    };
    template <typename T>
    static std::vector<std::byte> asBytes(const std::vector<T>& values) {
        const auto raw = std::as_bytes(std::span(values));
        return {raw.begin(), raw.end()};
    }
    const WeightSource& base_;
    Precision precision_;
    // This member is mutable because the const find fills the cache on first use.
    mutable std::map<std::string, Stored> stored_;
};

// One network pair at a time (each encoder holds a 2.5 GB copy of its weights).
struct Networks {
    // A value of 0 means nothing has been built yet; networks() rebuilds whenever the requested
    // count differs.
    int threads = 0;
    std::unique_ptr<MelFrontEnd> frontEnd;
    std::unique_ptr<ConformerEncoder> encoder;
};

// The full-size random-weight checkpoint tools/reference makes, when it is there.
const std::filesystem::path kFullCheckpoint = "/work/models/parakeet-tdt-random-full.nemo";

void build(Networks& nets, const WeightSource& weights, int threads, const char* source) {
    const auto start = std::chrono::steady_clock::now();
    nets.frontEnd = std::make_unique<MelFrontEnd>(weights);
    nets.encoder = std::make_unique<ConformerEncoder>(weights, threads);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    struct rusage usage {};
    // On Linux ru_maxrss is in kB, so dividing by 1e6 gives roughly GB.
    getrusage(RUSAGE_SELF, &usage);
    std::fprintf(stderr,
                 "built preprocessor + encoder (%s, computing in %s) for %d thread(s) in %.2f s; "
                 "peak resident memory so far %.2f GB\n",
                 source, std::string(quillo::ml::precisionName(nets.encoder->precision())).c_str(),
                 threads, took.count(), static_cast<double>(usage.ru_maxrss) / 1e6);
}

// A single pair of networks is cached; asking for another thread count replaces the pair, and
// asking for the same count returns it as it is.
Networks& networks(int threads) {
    static Networks current;
    if (current.threads != threads) {
        // The old encoder is freed before the new one is built, so two encoders never have to fit
        // in memory together.
        current.encoder.reset();
        const char* precisionName = std::getenv("QUILLO_BENCH_PRECISION");
        // The default is fp32; any other unknown name exits with status 2.
        const auto precision = quillo::ml::parsePrecision(precisionName ? precisionName : "fp32");
        if (!precision) {
            std::fprintf(stderr, "QUILLO_BENCH_PRECISION must be fp32, bf16 or int8\n");
            std::exit(2);
        }
        if (const char* set = std::getenv("QUILLO_BENCH_SET")) {
            // These are static so the opened models outlive this call; they are reset first so the
            // previous set's models are dropped.
            static std::optional<quillo::ml::CompiledModel> frontEnd, encoder;
            frontEnd.reset();
            encoder.reset();
            for (auto& [model, name] :
                 {std::pair{&frontEnd, "preprocessor"}, std::pair{&encoder, "encoder"}}) {
                auto opened = quillo::ml::CompiledModel::open(std::filesystem::path(set) / name);
                if (!opened) {
                    std::fprintf(stderr, "%s: %s\n", set, opened.error().description.c_str());
                    std::exit(1);
                }
                model->emplace(std::move(*opened));
            }
            // The timing covers constructing the networks only, not opening the folders.
            const auto start = std::chrono::steady_clock::now();
            current.frontEnd = std::make_unique<MelFrontEnd>(*frontEnd);
            current.encoder = std::make_unique<ConformerEncoder>(*encoder, threads);
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            std::fprintf(
                stderr, "loaded %s (computing in %s) for %d thread(s) in %.2f s\n", set,
                std::string(quillo::ml::precisionName(current.encoder->precision())).c_str(),
                threads, took.count());
            current.threads = threads;
            return current;
        }
        const char* path = std::getenv("QUILLO_BENCH_CHECKPOINT");
        // Without the variable, the default checkpoint path is used, and random weights are
        // generated when no file exists there.
        const std::filesystem::path checkpointPath = path ? path : kFullCheckpoint;
        if (std::filesystem::exists(checkpointPath)) {
            auto checkpoint = quillo::ml::NemoCheckpoint::open(checkpointPath);
            if (!checkpoint) {
                std::fprintf(stderr, "%s: %s\n", checkpointPath.c_str(),
                             checkpoint.error().description.c_str());
                std::exit(1);
            }
            build(current, ReducedWeights(*checkpoint, *precision), threads,
                  checkpointPath.c_str());
        } else {
            build(current, ReducedWeights(RandomV3Weights(), *precision), threads,
                  "random weights generated here");
        }
        current.threads = threads;
    }
    return current;
}

// Times one call at a length the encoder has not seen and the next at the same length: the
// difference is what creating that length's primitives costs.
void FirstCallAtNewLength(benchmark::State& state) {
    auto& nets = networks(static_cast<int>(state.range(0)));
    const auto audio = speechLikeAudio();
    const auto melFrames = nets.frontEnd->frameCount(kWindowSamples);
    std::vector<float> mel(static_cast<std::size_t>(nets.frontEnd->melBands() * melFrames));
    const auto frames = nets.encoder->outputFrames(melFrames);
    std::vector<float> out(static_cast<std::size_t>(nets.encoder->modelDim() * frames));
    // Starting at 64 480 samples, the first iteration encodes 65 760 valid samples and each later
    // one 1 280 more, so every one of the 5 iterations meets an unseen length.
    std::int32_t valid = 4 * 16000 + 3 * 160;
    for (auto _ : state) {
        valid += 1280; // one more encoder frame: a new length
        const auto validMel = nets.frontEnd->compute(audio, valid, mel);
        auto start = std::chrono::steady_clock::now();
        // The first call at a length pays any set-up, while the second call at the same length
        // does not.
        nets.encoder->encode(mel, melFrames, validMel, out);
        const std::chrono::duration<double> first = std::chrono::steady_clock::now() - start;
        start = std::chrono::steady_clock::now();
        nets.encoder->encode(mel, melFrames, validMel, out);
        const std::chrono::duration<double> second = std::chrono::steady_clock::now() - start;
        // The manual time is the first call minus the second, isolating the per-length cost.
        state.SetIterationTime(first.count() - second.count());
    }
}

// Arguments: seconds of speech, threads.
void PreprocessorAndEncoder(benchmark::State& state) {
    const auto seconds = static_cast<std::int32_t>(state.range(0));
    auto& nets = networks(static_cast<int>(state.range(1)));
    const auto audio = speechLikeAudio();
    const auto melFrames = nets.frontEnd->frameCount(kWindowSamples);
    std::vector<float> mel(static_cast<std::size_t>(nets.frontEnd->melBands() * melFrames));
    const auto frames = nets.encoder->outputFrames(melFrames);
    std::vector<float> out(static_cast<std::size_t>(nets.encoder->modelDim() * frames));
    // For example, 15 s gives 240 000 valid samples, which fills the whole window; shorter speech
    // leaves the rest of the window past `valid`.
    const std::int32_t valid = seconds * 16000;
    // CPU time is summed over all iterations and then divided by the iteration count below.
    const double cpuBefore = processCpuSeconds();
    for (auto _ : state) {
        const auto validMel = nets.frontEnd->compute(audio, valid, mel);
        benchmark::DoNotOptimize(nets.encoder->encode(mel, melFrames, validMel, out));
        benchmark::ClobberMemory();
    }
    // CPU time of all threads per call: on a machine shared with other work, the time the call
    // would take alone is about this divided by the thread count (when the threads wait
    // passively, OMP_WAIT_POLICY=PASSIVE, so that waiting burns no CPU).
    state.counters["all_threads_cpu_ms"] =
        1e3 * (processCpuSeconds() - cpuBefore) / static_cast<double>(state.iterations());
}

// The front end alone (single-threaded). Argument: seconds of speech.
void Preprocessor(benchmark::State& state) {
    const auto seconds = static_cast<std::int32_t>(state.range(0));
    // This benchmark builds its own front end, independent of the networks() cache and its thread
    // count.
    const RandomV3Weights weights(true);
    MelFrontEnd frontEnd(weights);
    const auto audio = speechLikeAudio();
    std::vector<float> mel(
        static_cast<std::size_t>(frontEnd.melBands() * frontEnd.frameCount(kWindowSamples)));
    for (auto _ : state) {
        // Only the first seconds × 16000 samples count as valid; the buffer always spans the whole
        // window.
        benchmark::DoNotOptimize(frontEnd.compute(audio, seconds * 16000, mel));
    }
}

} // namespace

// Google Benchmark varies the first argument fastest: all lengths run on one encoder.
BENCHMARK(PreprocessorAndEncoder)
    ->ArgNames({"speech_s", "threads"})
    ->ArgsProduct({{2, 5, 15}, {1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// The previous benchmark ends on 2 threads, so this one reuses that encoder without a rebuild.
BENCHMARK(FirstCallAtNewLength)
    ->ArgNames({"threads"})
    ->Arg(2)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
// This benchmark runs single-threaded on the front-end-only weights.
BENCHMARK(Preprocessor)
    ->ArgNames({"speech_s"})
    ->Arg(2)
    ->Arg(5)
    ->Arg(15)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The macro supplies main, which parses the --benchmark_* flags and runs the benchmarks in the
// order they were registered.
BENCHMARK_MAIN();
