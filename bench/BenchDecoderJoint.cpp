// One prediction-network step and one joint decision at full Parakeet TDT 0.6B v3 sizes
// (random weights), through the networks and through the Model API with output backings as the
// decoder loop drives them; and the batch-1 matrix-vector kernel against oneDNN's matmul on
// the largest layers. Arguments: the thread count (1 or 2).

#include "ml/Kernels/MatrixVector.hpp"
#include "ml/Parakeet/JointNetwork.hpp"
#include "ml/Parakeet/PredictionNetwork.hpp"

#include <benchmark/benchmark.h>
#include <oneapi/dnnl/dnnl.hpp>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace quillo::ml {
namespace {

// Random float tensors under the NeMo names the decoder and joint read, v3 sizes.
class RandomWeights final : public WeightSource {
public:
    RandomWeights() {
        const std::int64_t h = config_.predHidden, d = config_.modelDim, j = config_.jointHidden;
        add("decoder.prediction.embed.weight", {config_.vocabularySize + 1, h});
        for (int layer = 0; layer < config_.predLayers; ++layer) {
            const auto l = std::to_string(layer);
            add("decoder.prediction.dec_rnn.lstm.weight_ih_l" + l, {4 * h, h});
            add("decoder.prediction.dec_rnn.lstm.weight_hh_l" + l, {4 * h, h});
            add("decoder.prediction.dec_rnn.lstm.bias_ih_l" + l, {4 * h});
            add("decoder.prediction.dec_rnn.lstm.bias_hh_l" + l, {4 * h});
        }
        add("joint.enc.weight", {j, d});
        add("joint.enc.bias", {j});
        add("joint.pred.weight", {j, h});
        add("joint.pred.bias", {j});
        add("joint.joint_net.2.weight", {config_.jointWidth(), j});
        add("joint.joint_net.2.bias", {config_.jointWidth()});
    }

    const ParakeetConfig& config() const override { return config_; }
    std::optional<TensorRef> find(std::string_view name) const override {
        auto found = tensors_.find(std::string(name));
        if (found == tensors_.end()) {
            return std::nullopt;
        }
        const auto& [shape, values] = found->second;
        return TensorRef{std::string(name), DataType::Float32, shape,
                         std::as_bytes(std::span<const float>(values))};
    }

private:
    void add(const std::string& name, std::vector<std::int64_t> shape) {
        std::int64_t count = 1;
        for (auto extent : shape) {
            count *= extent;
        }
        std::vector<float> values(static_cast<std::size_t>(count));
        std::uniform_real_distribution<float> uniform(-0.05f, 0.05f);
        for (auto& value : values) {
            value = uniform(random_);
        }
        tensors_[name] = {std::move(shape), std::move(values)};
    }

    ParakeetConfig config_;
    std::mt19937 random_{42};
    std::map<std::string, std::pair<std::vector<std::int64_t>, std::vector<float>>> tensors_;
};

const RandomWeights& weights() {
    static const RandomWeights instance;
    return instance;
}

void DecoderStep(benchmark::State& state) {
    auto network = PredictionNetwork::create(weights()).value();
    const auto size = static_cast<std::size_t>(network.layerCount() * network.hiddenSize());
    std::vector<float> h(size, 0.1f), c(size, 0.1f),
        out(static_cast<std::size_t>(network.hiddenSize()));
    std::int32_t token = 0;
    for (auto _ : state) {
        network.step(token, h, c, h, c, out);
        token = (token + 977) % network.tokenCount();
        benchmark::DoNotOptimize(out.data());
    }
}

// A joint step at a new frame with the same decoder output: what every blank step costs.
void JointStep(benchmark::State& state) {
    auto network = JointNetwork::create(weights()).value();
    std::vector<float> frame(static_cast<std::size_t>(network.encoderSize()), 0.1f);
    std::vector<float> decoder(static_cast<std::size_t>(network.decoderSize()), 0.1f);
    for (auto _ : state) {
        frame[0] += 1e-3f;
        benchmark::DoNotOptimize(network.decide(frame, decoder));
    }
}

// The decoding loop's set-up per window: every frame of a 15 s window (188 frames, laid out
// hidden-major as the encoder gives them) through the joint's encoder layer in one product.
// Argument: the thread count.
void JointProjectWindow(benchmark::State& state) {
    auto network = JointNetwork::create(weights(), static_cast<int>(state.range(0))).value();
    constexpr std::int64_t frames = 188;
    std::vector<float> encoded(static_cast<std::size_t>(frames * network.encoderSize()), 0.1f);
    for (auto _ : state) {
        benchmark::DoNotOptimize(network.projectEncoderFrames(encoded.data(), frames, 1, frames));
    }
}

// The loop's step once the window is projected: a decision at the next frame with the same
// decoder output (a blank run).
void JointStepAtProjectedFrame(benchmark::State& state) {
    auto network = JointNetwork::create(weights()).value();
    constexpr std::int64_t frames = 188;
    std::vector<float> encoded(static_cast<std::size_t>(frames * network.encoderSize()), 0.1f);
    std::vector<float> decoder(static_cast<std::size_t>(network.decoderSize()), 0.1f);
    if (!network.projectEncoderFrames(encoded.data(), frames, 1, frames)) {
        state.SkipWithError("projection failed");
        return;
    }
    std::int64_t frame = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(network.decideAt(frame, decoder));
        frame = (frame + 1) % frames;
    }
}

// The kernel against oneDNN's matmul for y = W x at the decoder's fused LSTM layer
// (2560 x 1280) and the joint's output layer (8198 x 640).
void KernelMatrixVector(benchmark::State& state) {
    const auto rows = static_cast<std::size_t>(state.range(0));
    const auto cols = static_cast<std::size_t>(state.range(1));
    std::vector<float> w(rows * cols, 0.01f), x(cols, 1.0f), b(rows, 0.0f), y(rows);
    for (auto _ : state) {
        matrixVector(w.data(), rows, cols, x.data(), b.data(), y.data());
        benchmark::DoNotOptimize(y.data());
    }
}

void DnnlMatrixVector(benchmark::State& state) {
    using namespace dnnl;
    const auto rows = state.range(0);
    const auto cols = state.range(1);
    engine cpu(engine::kind::cpu, 0);
    stream strm(cpu);
    // W is [rows, cols] row-major: as the [cols, rows] weights operand it is the "ba" layout.
    memory::desc src({1, cols}, memory::data_type::f32, memory::format_tag::ab);
    memory::desc wei({cols, rows}, memory::data_type::f32, memory::format_tag::ba);
    memory::desc bia({1, rows}, memory::data_type::f32, memory::format_tag::ab);
    memory::desc dst({1, rows}, memory::data_type::f32, memory::format_tag::ab);
    matmul product(matmul::primitive_desc(matmul::desc(src, wei, bia, dst), cpu));
    std::vector<float> w(static_cast<std::size_t>(rows * cols), 0.01f),
        x(static_cast<std::size_t>(cols), 1.0f), b(static_cast<std::size_t>(rows), 0.0f),
        y(static_cast<std::size_t>(rows));
    memory srcMem(src, cpu, x.data()), weiMem(wei, cpu, w.data()), biaMem(bia, cpu, b.data()),
        dstMem(dst, cpu, y.data());
    for (auto _ : state) {
        product.execute(strm, {{DNNL_ARG_SRC, srcMem},
                               {DNNL_ARG_WEIGHTS, weiMem},
                               {DNNL_ARG_BIAS, biaMem},
                               {DNNL_ARG_DST, dstMem}});
        strm.wait();
    }
}

} // namespace

BENCHMARK(DecoderStep)->Unit(benchmark::kMicrosecond);
BENCHMARK(JointStep)->Unit(benchmark::kMicrosecond);
BENCHMARK(JointProjectWindow)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(JointStepAtProjectedFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(KernelMatrixVector)->Args({2560, 1280})->Args({8198, 640})->Unit(benchmark::kMicrosecond);
BENCHMARK(DnnlMatrixVector)->Args({2560, 1280})->Args({8198, 640})->Unit(benchmark::kMicrosecond);

} // namespace quillo::ml

BENCHMARK_MAIN();
