#include "ml/Parakeet/ConformerEncoder.hpp"

#include "ml/Compiled/WeightQuantiser.hpp"
#include "ml/Kernels/DnnlSupport.hpp"
#include "ml/Weights/NetworkWeights.hpp"
#include "ml/Weights/WeightError.hpp"

#include <omp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillo::ml {
namespace {

using dim = dnnl::memory::dim;
using tag = dnnl::memory::format_tag;

constexpr float kLayerNormEpsilon = 1e-5f;
constexpr float kBatchNormEpsilon = 1e-5f;
// Projected position embeddings are kept per layer for inputs up to this many encoder frames
// (41 s; 37 MB for the 15 s window of the full model). Longer inputs project them per call.
constexpr dim kCachedPositionFrames = 512;
// Inputs can be computed in whole blocks of this many encoder frames, the rows past the valid
// ones masked out, to bound how many lengths need primitives. The layers compute every length
// exactly: their reduced-precision products and convolutions are built ahead for every length
// (below), and what a new length still builds (attention, fp32 products) measured 1-2 ms.
constexpr dim kFrameBlock = 1;
// The engine pads every recognition call to one window of this many seconds; the encoder sets
// itself up for that window when it is built, so no dictation pays for it.
constexpr std::int32_t kWindowSeconds = 15;
// Convolutions run over a whole number of blocks of this many encoder frames (zero rows past
// the input, their results dropped): a new length then needs no new convolution primitive, and
// the window's dozen heights are built with the encoder. The extra rows cost well under 1%.
constexpr dim kConvBlock = 16;

dim convRows(dim rows) {
    return (rows + kConvBlock - 1) / kConvBlock * kConvBlock;
}

// A conv stage halves the time axis: out = floor((in + 2 - 3) / 2) + 1, and 0 stays 0.
std::int32_t halved(std::int32_t frames) {
    return frames <= 0 ? 0 : (frames - 1) / 2 + 1;
}

struct LayerNorm {
    std::vector<float> gamma;
    std::vector<float> beta;

    LayerNorm() = default;
    LayerNorm(const NetworkWeights& weights, const std::string& prefix, std::int64_t width)
        : gamma(weights.floats(prefix + ".weight", {width})),
          beta(weights.floats(prefix + ".bias", {width})) {}

    // y[t] = (x[t] - mean) / sqrt(var + eps) * gamma + beta, row by row.
    void apply(const float* x, dim rows, float* y) const {
        const auto width = static_cast<dim>(gamma.size());
#pragma omp parallel for schedule(static)
        for (dim t = 0; t < rows; ++t) {
            const float* in = x + t * width;
            float* out = y + t * width;
            // Double sums, vectorised (`simd` allows the reordering, harmless in double).
            double sum = 0.0;
#pragma omp simd reduction(+ : sum)
            for (dim i = 0; i < width; ++i) {
                sum += in[i];
            }
            const double mean = sum / static_cast<double>(width);
            double squares = 0.0;
#pragma omp simd reduction(+ : squares)
            for (dim i = 0; i < width; ++i) {
                const double d = in[i] - mean;
                squares += d * d;
            }
            const auto inverse = static_cast<float>(
                1.0 / std::sqrt(squares / static_cast<double>(width) + kLayerNormEpsilon));
            const auto meanF = static_cast<float>(mean);
            for (dim i = 0; i < width; ++i) {
                out[i] = (in[i] - meanF) * inverse * gamma[static_cast<std::size_t>(i)] +
                         beta[static_cast<std::size_t>(i)];
            }
        }
    }
};

// The bias of a linear or convolution inside a conformer layer: present exactly when the
// configuration says the layers have biases, so a checkpoint that disagrees is refused rather
// than computed wrongly.
std::optional<TensorRef> layerBias(const NetworkWeights& weights, const std::string& name,
                                   std::int64_t width) {
    if (weights.config().useBias) {
        return weights.require(name, {width});
    }
    if (weights.optional(name, {width})) {
        throw WeightError("unexpected tensor \"" + name +
                          "\": the configuration says the encoder layers have no biases");
    }
    return std::nullopt;
}

// A product reading its weights in place from the weights file needs their pages kept (the
// weights file releases a tensor's pages once the next one is asked for, as networks have
// copied it by then), and mapped now: every call reads all of them.
void keepIfInPlace(const NetworkWeights& weights, const DnnlLinear& product) {
    if (product.readsInPlace()) {
        weights.keepLastMapped();
    }
}

// The depthwise-striding subsampling: conv 1 -> C (stride 2) + ReLU, then (depthwise conv
// stride 2, pointwise conv + ReLU) per further halving, then a linear layer to the model width.
class ConvSubsampling {
public:
    ConvSubsampling(DnnlContext& context, const NetworkWeights& weights) {
        const auto& c = weights.config();
        std::int32_t stages = 0;
        while (stages < 8 && (1 << stages) < c.subsamplingFactor) {
            ++stages;
        }
        if ((1 << stages) != c.subsamplingFactor || stages < 1) {
            throw WeightError("unsupported subsampling factor " +
                              std::to_string(c.subsamplingFactor));
        }
        stages_ = stages;
        const dim channels = c.subsamplingChannels;
        dim width = c.melBands;
        const std::string prefix = "encoder.pre_encode.conv.";
        auto floats = [&](const std::string& name, std::vector<std::int64_t> shape) {
            return weights.floats(prefix + name, shape);
        };
        ConvGeometry first{1, channels, 1, 3, 3, 2, 2, 1, 1, width, Epilogue::Store, true};
        convs_.emplace_back(context, first, floats("0.weight", {channels, 1, 3, 3}),
                            floats("0.bias", {channels}));
        width = first.outWidth();
        for (std::int32_t stage = 1; stage < stages; ++stage) {
            const auto depthwise = std::to_string(3 * stage - 1);
            const auto pointwise = std::to_string(3 * stage);
            ConvGeometry dw{channels, channels, channels,        3,    3, 2, 2, 1,
                            1,        width,    Epilogue::Store, false};
            convs_.emplace_back(context, dw, floats(depthwise + ".weight", {channels, 1, 3, 3}),
                                floats(depthwise + ".bias", {channels}));
            width = dw.outWidth();
            ConvGeometry pw{channels, channels, 1, 1, 1, 1, 1, 0, 0, width, Epilogue::Store, true};
            convs_.emplace_back(context, pw,
                                floats(pointwise + ".weight", {channels, channels, 1, 1}),
                                floats(pointwise + ".bias", {channels}));
        }
        melBands_ = c.melBands;

        // NeMo flattens [channels][width] per frame; our activations are [width][channels],
        // so permute the projection's input columns once instead of every frame.
        const dim flat = channels * width;
        const auto outWeight = weights.require("encoder.pre_encode.out.weight", {c.modelDim, flat});
        const auto values = toFloats(outWeight);
        std::vector<float> permuted(values.size());
        for (dim n = 0; n < c.modelDim; ++n) {
            for (dim ch = 0; ch < channels; ++ch) {
                for (dim f = 0; f < width; ++f) {
                    permuted[static_cast<std::size_t>(n * flat + f * channels + ch)] =
                        values[static_cast<std::size_t>(n * flat + ch * width + f)];
                }
            }
        }
        TensorRef permutedRef{outWeight.name, DataType::Float32, outWeight.shape,
                              std::as_bytes(std::span(permuted))};
        out_ = DnnlLinear(context, permutedRef,
                          weights.require("encoder.pre_encode.out.bias", {c.modelDim}));
    }

    std::int32_t outputFrames(std::int32_t melFrames) const {
        for (std::int32_t i = 0; i < stages_; ++i) {
            melFrames = halved(melFrames);
        }
        return melFrames;
    }

    // mel: [melBands][melFrames]; computes the first `valid` frames into x: [T'][modelDim].
    // mel: [melBands][melFrames]. Subsamples the first `valid` frames into `rows` output rows
    // of x: [rows][modelDim] (rows >= outputFrames(valid); the extra rows are padding).
    void run(ConvCache& convs, MatmulCache& matmuls, const float* mel, std::int32_t melFrames,
             std::int32_t valid, dim rows, std::vector<float>& a, std::vector<float>& b, float* x) {
        // Time-major copy of the valid mel frames (the single input channel's [time][freq]),
        // zero-padded to the height that subsamples to whole convolution blocks.
        dim height = convRows(rows) << stages_;
        a.assign(static_cast<std::size_t>(height * melBands_), 0.0f);
        for (std::int32_t t = 0; t < valid; ++t) {
            for (std::int32_t f = 0; f < melBands_; ++f) {
                a[static_cast<std::size_t>(t) * melBands_ + f] =
                    mel[static_cast<std::size_t>(f) * melFrames + t];
            }
        }
        // The reference zeroes frames past the running valid length before every layer; rows
        // past it are cleared after each stage's activation, which is equivalent.
        dim length = valid;
        std::vector<float>* in = &a;
        std::vector<float>* out = &b;
        for (const auto& conv : convs_) {
            const auto& g = conv.geometry();
            const dim rowSize = g.outWidth() * g.outChannels;
            out->resize(static_cast<std::size_t>(g.outHeight(height) * rowSize));
            conv.run(convs, in->data(), height, out->data());
            height = g.outHeight(height);
            if (g.strideH > 1) {
                length = halved(static_cast<std::int32_t>(length));
            }
            if (g.relu && length < height) {
                std::fill(out->begin() + length * rowSize, out->begin() + height * rowSize, 0.0f);
            }
            std::swap(in, out);
        }
        out_.run(matmuls, in->data(), rows, x, Epilogue::Store, convRows(rows));
    }

    // Builds the convolutions for inputs subsampling to up to `rows` rows, block by block.
    void prepare(ConvCache& convs, MatmulCache& matmuls, dim rows) const {
        out_.prepare(matmuls, Epilogue::Store);
        for (dim block = kConvBlock; block <= convRows(rows); block += kConvBlock) {
            dim height = block << stages_;
            for (const auto& conv : convs_) {
                conv.prepare(convs, height);
                height = conv.geometry().outHeight(height);
            }
        }
    }

private:
    std::int32_t stages_ = 0;
    std::int32_t melBands_ = 0;
    std::vector<DnnlConv> convs_;
    DnnlLinear out_;
};

struct ConformerLayer {
    LayerNorm ff1Norm, attentionNorm, convNorm, ff2Norm, outNorm;
    DnnlLinear ff1In, ff1Out, qkv, position, attentionOut, pointwise1, pointwise2, ff2In, ff2Out;
    std::vector<float> biasU, biasV; // [modelDim], head-major

    std::array<const DnnlLinear*, 9> products() const {
        return {&ff1In,      &ff1Out,     &qkv,   &position, &attentionOut,
                &pointwise1, &pointwise2, &ff2In, &ff2Out};
    }
    DnnlConv depthwise; // batch norm folded in, SiLU fused

    ConformerLayer(DnnlContext& context, const NetworkWeights& weights, std::int32_t index) {
        const auto& c = weights.config();
        const std::int64_t d = c.modelDim;
        const std::int64_t ff = c.feedForwardDim;
        const std::string p = "encoder.layers." + std::to_string(index) + ".";
        ff1Norm = LayerNorm(weights, p + "norm_feed_forward1", d);
        attentionNorm = LayerNorm(weights, p + "norm_self_att", d);
        convNorm = LayerNorm(weights, p + "norm_conv", d);
        ff2Norm = LayerNorm(weights, p + "norm_feed_forward2", d);
        outNorm = LayerNorm(weights, p + "norm_out", d);

        auto linear = [&](const std::string& name, std::int64_t out, std::int64_t in,
                          float scale = 1.0f, bool conv1d = false) {
            std::vector<std::int64_t> shape{out, in};
            if (conv1d) {
                shape.push_back(1);
            }
            // The bias first: the weight stays the tensor last asked for (see keepIfInPlace).
            auto bias = layerBias(weights, p + name + ".bias", out);
            auto stored = weights.linear(p + name + ".weight", shape);
            DnnlLinear product(context, stored, bias, scale);
            keepIfInPlace(weights, product);
            return product;
        };
        // The macaron halves of the feed-forward residuals are folded into the second linear
        // (a power of two, so the scaling is exact).
        ff1In = linear("feed_forward1.linear1", ff, d);
        ff1Out = linear("feed_forward1.linear2", d, ff, 0.5f);
        ff2In = linear("feed_forward2.linear1", ff, d);
        ff2Out = linear("feed_forward2.linear2", d, ff, 0.5f);

        // A compiled set may hold the three projections stacked already, ready for one product.
        const std::vector<std::optional<TensorRef>> projectionBiases{
            layerBias(weights, p + "self_attn.linear_q.bias", d),
            layerBias(weights, p + "self_attn.linear_k.bias", d),
            layerBias(weights, p + "self_attn.linear_v.bias", d)};
        const auto stacked = stackedProjectionName(p + "self_attn.linear_q.weight");
        std::vector<LinearWeights> projections;
        if (weights.has(stacked)) {
            projections.push_back(weights.linear(stacked, {3 * d, d}));
        } else {
            for (const char* part : {"linear_q", "linear_k", "linear_v"}) {
                projections.push_back(weights.linear(p + "self_attn." + part + ".weight", {d, d}));
            }
        }
        qkv = DnnlLinear(context, projections, projectionBiases);
        keepIfInPlace(weights, qkv);
        position = DnnlLinear(context, weights.linear(p + "self_attn.linear_pos.weight", {d, d}),
                              std::nullopt);
        keepIfInPlace(weights, position);
        attentionOut = linear("self_attn.linear_out", d, d);
        const std::int64_t heads = c.heads;
        biasU = weights.floats(p + "self_attn.pos_bias_u", {heads, d / heads});
        biasV = weights.floats(p + "self_attn.pos_bias_v", {heads, d / heads});

        pointwise1 = linear("conv.pointwise_conv1", 2 * d, d, 1.0f, true);
        pointwise2 = linear("conv.pointwise_conv2", d, d, 1.0f, true);

        // Fold the batch norm's running statistics into the depthwise convolution.
        const std::int64_t kernel = c.convKernelSize;
        auto dwWeights = weights.floats(p + "conv.depthwise_conv.weight", {d, 1, kernel});
        std::vector<float> dwBias(static_cast<std::size_t>(d), 0.0f);
        if (auto bias = layerBias(weights, p + "conv.depthwise_conv.bias", d)) {
            dwBias = toFloats(*bias);
        }
        const auto gamma = weights.floats(p + "conv.batch_norm.weight", {d});
        const auto beta = weights.floats(p + "conv.batch_norm.bias", {d});
        const auto mean = weights.floats(p + "conv.batch_norm.running_mean", {d});
        const auto var = weights.floats(p + "conv.batch_norm.running_var", {d});
        for (std::int64_t ch = 0; ch < d; ++ch) {
            const auto i = static_cast<std::size_t>(ch);
            const float scale = gamma[i] / std::sqrt(var[i] + kBatchNormEpsilon);
            for (std::int64_t k = 0; k < kernel; ++k) {
                dwWeights[static_cast<std::size_t>(ch * kernel + k)] *= scale;
            }
            dwBias[i] = (dwBias[i] - mean[i]) * scale + beta[i];
        }
        ConvGeometry geometry{d,    d, d, kernel, 1, 1, 1, (kernel - 1) / 2, 0, 1, Epilogue::Swish,
                              false};
        depthwise = DnnlConv(context, geometry, dwWeights, dwBias);
    }

    void prepare(MatmulCache& matmuls) const {
        for (const auto* swish : {&ff1In, &ff2In}) {
            swish->prepare(matmuls, Epilogue::Swish);
        }
        for (const auto* store : {&qkv, &position, &pointwise1}) {
            store->prepare(matmuls, Epilogue::Store);
        }
        for (const auto* residual : {&ff1Out, &attentionOut, &pointwise2, &ff2Out}) {
            residual->prepare(matmuls, Epilogue::Accumulate);
        }
    }
};

} // namespace

class ConformerEncoder::Impl {
public:
    Impl(const WeightSource& source, int threads)
        : config_(source.config()), threads_(threads > 0 ? threads : omp_get_max_threads()),
          matmuls_(context_, scratchpad_), convs_(context_, scratchpad_) {
        const auto& c = config_;
        if (c.modelDim <= 0 || c.heads <= 0 || c.modelDim % c.heads != 0 || c.layers <= 0 ||
            c.feedForwardDim <= 0 || c.convKernelSize <= 0 || c.convKernelSize % 2 == 0 ||
            c.subsamplingChannels <= 0 || c.melBands <= 0) {
            throw WeightError("unsupported encoder configuration");
        }
        omp_set_num_threads(threads_);
        NetworkWeights weights(source);
        subsampling_.emplace(context_, weights);
        layers_.reserve(static_cast<std::size_t>(c.layers));
        for (std::int32_t i = 0; i < c.layers; ++i) {
            layers_.emplace_back(context_, weights, i);
        }
        // Set up for every length of the window now: layers share their shapes, so this builds
        // a hundred or so primitives once, and projects the window's relative positions.
        dim windowFrames = 0;
        if (c.sampleRate > 0 && c.hopLength > 0) {
            const auto windowMelFrames =
                static_cast<std::int64_t>(kWindowSeconds) * c.sampleRate / c.hopLength + 1;
            windowFrames = outputFrames(static_cast<std::int32_t>(std::min<std::int64_t>(
                windowMelFrames, kCachedPositionFrames * c.subsamplingFactor)));
        }
        subsampling_->prepare(convs_, matmuls_, windowFrames);
        for (dim block = kConvBlock; block <= convRows(windowFrames); block += kConvBlock) {
            layers_.front().depthwise.prepare(convs_, block);
        }
        for (const auto& layer : layers_) {
            layer.prepare(matmuls_);
        }
        if (windowFrames > 0) {
            preparePositions(windowFrames, windowFrames);
        }
        warmUp();
    }

    std::int32_t modelDim() const { return config_.modelDim; }
    WeightPlacement weightPlacement() const {
        WeightPlacement placement;
        for (const auto& layer : layers_) {
            for (const DnnlLinear* product : layer.products()) {
                if (product->readsInPlace()) {
                    ++placement.inPlace;
                } else if (product->relaidOut()) {
                    ++placement.relaidOut;
                } else {
                    ++placement.copied;
                }
            }
        }
        return placement;
    }
    Precision precision() const {
        return layers_.empty() ? Precision::Float32 : layers_.front().ff1In.precision();
    }
    std::int32_t outputFrames(std::int32_t melFrames) const {
        return subsampling_->outputFrames(melFrames);
    }

    std::int32_t encode(std::span<const float> mel, std::int32_t melFrames,
                        std::int32_t validMelFrames, std::span<float> out,
                        const std::atomic<bool>* stop);

private:
    struct AttentionShape {
        dnnl::matmul content, position, weighted;
        dnnl::memory::desc contentScratch, positionScratch, weightedScratch;
    };
    // Where a layer's projected relative positions for `frames` frames live: head h's row r
    // (position frames - 1 - r) is at data + (h * rowStride + r) * dk.
    struct PositionView {
        const float* data;
        dim rowStride;
    };
    const AttentionShape& attentionShape(dim frames, dim rowStride);
    void attention(const ConformerLayer& layer, dim frames, dim valid, PositionView positions);
    void positionEmbeddings(dim frames);
    void projectPositions(const ConformerLayer& layer, dim frames, float* heads);
    void preparePositions(dim frames, dim windowFrames);
    PositionView positions(std::size_t layer, dim frames);
    void runLayer(const ConformerLayer& layer, dim frames, dim valid, PositionView positions);
    void reserve(dim frames);
    void warmUp();

    ParakeetConfig config_;
    int threads_;
    DnnlContext context_;
    Scratchpad scratchpad_;
    MatmulCache matmuls_;
    ConvCache convs_;
    std::optional<ConvSubsampling> subsampling_;
    std::vector<ConformerLayer> layers_;
    std::map<std::pair<dim, dim>, AttentionShape> attentionShapes_;
    // Per layer, head-major projected positions for cachedFrames_ frames (2 * cachedFrames_ - 1
    // rows per head); a shorter input reads the middle rows.
    std::vector<std::vector<float>> positionTables_;
    dim cachedFrames_ = 0;

    // Workspaces, grown to the longest input seen and reused.
    std::vector<float> x_, normed_, hidden_, posEmb_, pos_;
    std::vector<float> qu_, qv_, keys_, values_, posHeads_, content_, positional_, context_buf_;
    std::vector<float> glu_, conv_, subA_, subB_;
};

void ConformerEncoder::Impl::reserve(dim frames) {
    const auto d = static_cast<std::size_t>(config_.modelDim);
    const auto t = static_cast<std::size_t>(convRows(frames));
    const auto p = 2 * t - 1;
    const auto wide =
        std::max<std::size_t>(static_cast<std::size_t>(config_.feedForwardDim), 3 * d);
    const auto heads = static_cast<std::size_t>(config_.heads);
    auto grow = [](std::vector<float>& v, std::size_t n) {
        if (v.size() < n) {
            v.resize(n);
        }
    };
    grow(x_, t * d);
    grow(normed_, t * d);
    grow(hidden_, t * wide);
    grow(posEmb_, p * d);
    grow(pos_, p * d);
    grow(qu_, t * d);
    grow(qv_, t * d);
    grow(keys_, t * d);
    grow(values_, t * d);
    grow(posHeads_, p * d);
    grow(content_, heads * t * t);
    grow(positional_, heads * t * p);
    grow(context_buf_, t * d);
    grow(glu_, t * d);
    grow(conv_, t * d);
}

// Sinusoids for relative positions frames-1 down to -(frames-1), generated for this length
// (no fixed-size table, so any length works). Products are formed in fp32 as the reference
// forms them, so that large positions round the same way.
void ConformerEncoder::Impl::positionEmbeddings(dim frames) {
    const dim d = config_.modelDim;
    const dim rows = 2 * frames - 1;
    std::vector<float> frequencies(static_cast<std::size_t>(d / 2));
    const auto step = static_cast<float>(-(std::log(10000.0) / static_cast<double>(d)));
    for (dim k = 0; k < d / 2; ++k) {
        frequencies[static_cast<std::size_t>(k)] = std::exp(static_cast<float>(2 * k) * step);
    }
#pragma omp parallel for schedule(static)
    for (dim r = 0; r < rows; ++r) {
        const auto position = static_cast<float>(frames - 1 - r);
        float* row = posEmb_.data() + r * d;
        for (dim k = 0; k < d / 2; ++k) {
            const float angle = position * frequencies[static_cast<std::size_t>(k)];
            row[2 * k] = static_cast<float>(std::sin(static_cast<double>(angle)));
            row[2 * k + 1] = static_cast<float>(std::cos(static_cast<double>(angle)));
        }
    }
}

void ConformerEncoder::Impl::projectPositions(const ConformerLayer& layer, dim frames,
                                              float* heads) {
    const dim d = config_.modelDim;
    const dim h = config_.heads;
    const dim dk = d / h;
    const dim p = 2 * frames - 1;
    layer.position.run(matmuls_, posEmb_.data(), p, pos_.data());
    context_.stream.wait();
#pragma omp parallel for schedule(static)
    for (dim head = 0; head < h; ++head) {
        for (dim r = 0; r < p; ++r) {
            std::copy_n(pos_.data() + r * d + head * dk, dk, heads + (head * p + r) * dk);
        }
    }
}

// The projected positions depend on the length and the weights only, so for inputs of up to
// kCachedPositionFrames they are computed once, for the whole window, and reused.
void ConformerEncoder::Impl::preparePositions(dim frames, dim windowFrames) {
    if (frames > kCachedPositionFrames) {
        positionEmbeddings(frames);
        return;
    }
    if (frames <= cachedFrames_) {
        return;
    }
    const dim build = std::min(std::max(frames, windowFrames), kCachedPositionFrames);
    reserve(build);
    positionEmbeddings(build);
    positionTables_.resize(layers_.size());
    for (std::size_t i = 0; i < layers_.size(); ++i) {
        positionTables_[i].resize(static_cast<std::size_t>((2 * build - 1) * config_.modelDim));
        projectPositions(layers_[i], build, positionTables_[i].data());
    }
    cachedFrames_ = build;
}

ConformerEncoder::Impl::PositionView ConformerEncoder::Impl::positions(std::size_t layer,
                                                                       dim frames) {
    const dim dk = config_.modelDim / config_.heads;
    if (frames > kCachedPositionFrames) {
        projectPositions(layers_[layer], frames, posHeads_.data());
        return {posHeads_.data(), 2 * frames - 1};
    }
    // Rows for positions frames - 1 .. -(frames - 1) sit in the middle of the cached table.
    return {positionTables_[layer].data() + (cachedFrames_ - frames) * dk, 2 * cachedFrames_ - 1};
}

const ConformerEncoder::Impl::AttentionShape&
ConformerEncoder::Impl::attentionShape(dim frames, dim rowStride) {
    auto found = attentionShapes_.find({frames, rowStride});
    if (found != attentionShapes_.end()) {
        return found->second;
    }
    if (attentionShapes_.size() >= kMaxEntries) {
        attentionShapes_.clear();
    }
    const dim heads = config_.heads;
    const dim dk = config_.modelDim / heads;
    const dim p = 2 * frames - 1;
    const auto f32 = kComputeType;
    auto make = [&](const dnnl::memory::desc& a, const dnnl::memory::desc& b,
                    const dnnl::memory::desc& c) {
        dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(a, b, c), scratchpad_.attr(),
                                        context_.engine);
        scratchpad_.reserve(pd.scratchpad_desc());
        return std::make_pair(dnnl::matmul(pd), pd.scratchpad_desc());
    };
    // Per head: (q + u) K^T, (q + v) P^T, and softmax(scores) V written straight into the
    // [frames][heads * dk] layout the output projection reads.
    auto [content, contentScratch] =
        make({{heads, frames, dk}, f32, tag::abc}, {{heads, dk, frames}, f32, tag::acb},
             {{heads, frames, frames}, f32, tag::abc});
    auto [position, positionScratch] =
        make({{heads, frames, dk}, f32, tag::abc}, {{heads, dk, p}, f32, {rowStride * dk, 1, dk}},
             {{heads, frames, p}, f32, tag::abc});
    auto [weighted, weightedScratch] =
        make({{heads, frames, frames}, f32, tag::abc}, {{heads, frames, dk}, f32, tag::abc},
             {{heads, frames, dk}, f32, tag::bac});
    auto [it, inserted] =
        attentionShapes_.emplace(std::make_pair(frames, rowStride),
                                 AttentionShape{content, position, weighted, contentScratch,
                                                positionScratch, weightedScratch});
    return it->second;
}

void ConformerEncoder::Impl::attention(const ConformerLayer& layer, dim frames, dim valid,
                                       PositionView positions) {
    const dim d = config_.modelDim;
    const dim heads = config_.heads;
    const dim dk = d / heads;
    const dim p = 2 * frames - 1;
    float* qkv = hidden_.data(); // [frames][3d]: q, k, v

    layer.qkv.run(matmuls_, normed_.data(), frames, qkv, Epilogue::Store, convRows(frames));

    // Split into head-major blocks, adding the content and position biases to the queries.
#pragma omp parallel for schedule(static)
    for (dim h = 0; h < heads; ++h) {
        for (dim t = 0; t < frames; ++t) {
            const float* row = qkv + t * 3 * d + h * dk;
            float* qu = qu_.data() + (h * frames + t) * dk;
            float* qv = qv_.data() + (h * frames + t) * dk;
            float* k = keys_.data() + (h * frames + t) * dk;
            float* v = values_.data() + (h * frames + t) * dk;
            for (dim i = 0; i < dk; ++i) {
                qu[i] = row[i] + layer.biasU[static_cast<std::size_t>(h * dk + i)];
                qv[i] = row[i] + layer.biasV[static_cast<std::size_t>(h * dk + i)];
                k[i] = row[d + i];
                v[i] = row[2 * d + i];
            }
        }
    }

    const auto& shape = attentionShape(frames, positions.rowStride);
    auto mem = [&](const dnnl::memory::dims& dims, tag format, float* data) {
        return dnnl::memory({dims, kComputeType, format}, context_.engine, data);
    };
    auto scratch = [&](const dnnl::memory::desc& desc) {
        return scratchpad_.memoryFor(context_, desc);
    };
    shape.content.execute(context_.stream,
                          {{DNNL_ARG_SRC, mem({heads, frames, dk}, tag::abc, qu_.data())},
                           {DNNL_ARG_WEIGHTS, mem({heads, dk, frames}, tag::acb, keys_.data())},
                           {DNNL_ARG_DST, mem({heads, frames, frames}, tag::abc, content_.data())},
                           {DNNL_ARG_SCRATCHPAD, scratch(shape.contentScratch)}});
    shape.position.execute(
        context_.stream,
        {{DNNL_ARG_SRC, mem({heads, frames, dk}, tag::abc, qv_.data())},
         {DNNL_ARG_WEIGHTS,
          dnnl::memory({{heads, dk, p}, kComputeType, {positions.rowStride * dk, 1, dk}},
                       context_.engine, const_cast<float*>(positions.data))},
         {DNNL_ARG_DST, mem({heads, frames, p}, tag::abc, positional_.data())},
         {DNNL_ARG_SCRATCHPAD, scratch(shape.positionScratch)}});

    // scores[i][j] = (content[i][j] + positional[i][relative i - j]) / sqrt(dk); the column of
    // relative position i - j is frames - 1 - i + j. Softmax over the keys, in place.
    const float scale = 1.0f / std::sqrt(static_cast<float>(dk));
#pragma omp parallel for schedule(static)
    for (dim row = 0; row < heads * frames; ++row) {
        const dim h = row / frames;
        const dim i = row % frames;
        float* scores = content_.data() + row * frames;
        const float* relative = positional_.data() + (h * frames + i) * p + (frames - 1 - i);
        // Padding keys get no weight (the reference's -10000 underflows to exactly zero).
        float best = -INFINITY;
        for (dim j = 0; j < valid; ++j) {
            scores[j] = (scores[j] + relative[j]) * scale;
            best = std::max(best, scores[j]);
        }
        float sum = 0.0f;
        for (dim j = 0; j < valid; ++j) {
            scores[j] = std::exp(scores[j] - best);
            sum += scores[j];
        }
        const float inverse = 1.0f / sum;
        for (dim j = 0; j < valid; ++j) {
            scores[j] *= inverse;
        }
        std::fill(scores + valid, scores + frames, 0.0f);
    }

    shape.weighted.execute(context_.stream,
                           {{DNNL_ARG_SRC, mem({heads, frames, frames}, tag::abc, content_.data())},
                            {DNNL_ARG_WEIGHTS, mem({heads, frames, dk}, tag::abc, values_.data())},
                            {DNNL_ARG_DST, mem({heads, frames, dk}, tag::bac, context_buf_.data())},
                            {DNNL_ARG_SCRATCHPAD, scratch(shape.weightedScratch)}});
    layer.attentionOut.run(matmuls_, context_buf_.data(), frames, x_.data(), Epilogue::Accumulate,
                           convRows(frames));
}

void ConformerEncoder::Impl::runLayer(const ConformerLayer& layer, dim frames, dim valid,
                                      PositionView positions) {
    const dim d = config_.modelDim;
    float* x = x_.data();
    // The workspaces hold whole convolution blocks (reserve), room for a product's last tile.
    const dim room = convRows(frames);

    layer.ff1Norm.apply(x, frames, normed_.data());
    layer.ff1In.run(matmuls_, normed_.data(), frames, hidden_.data(), Epilogue::Swish, room);
    layer.ff1Out.run(matmuls_, hidden_.data(), frames, x, Epilogue::Accumulate, room);

    layer.attentionNorm.apply(x, frames, normed_.data());
    attention(layer, frames, valid, positions);

    layer.convNorm.apply(x, frames, normed_.data());
    layer.pointwise1.run(matmuls_, normed_.data(), frames, hidden_.data(), Epilogue::Store, room);
#pragma omp parallel for schedule(static)
    for (dim t = 0; t < valid; ++t) {
        const float* in = hidden_.data() + t * 2 * d;
        float* out = glu_.data() + t * d;
        for (dim i = 0; i < d; ++i) {
            out[i] = in[i] / (1.0f + std::exp(-in[d + i]));
        }
    }
    // Padding rows enter the depthwise convolution as zeros.
    std::fill(glu_.begin() + valid * d, glu_.begin() + convRows(frames) * d, 0.0f);
    layer.depthwise.run(convs_, glu_.data(), convRows(frames), conv_.data());
    layer.pointwise2.run(matmuls_, conv_.data(), frames, x, Epilogue::Accumulate, room);

    layer.ff2Norm.apply(x, frames, normed_.data());
    layer.ff2In.run(matmuls_, normed_.data(), frames, hidden_.data(), Epilogue::Swish, room);
    layer.ff2Out.run(matmuls_, hidden_.data(), frames, x, Epilogue::Accumulate, room);

    layer.outNorm.apply(x, frames, x);
}

// The first call of a process pays for what no preparation above reaches (the thread pool's
// start, the first use of each kernel, the workspaces' first pages): 30-100 ms measured. One
// short input of silence, here, keeps that from the first dictation.
void ConformerEncoder::Impl::warmUp() {
    const std::int32_t melFrames =
        static_cast<std::int32_t>(kConvBlock) * config_.subsamplingFactor;
    const std::vector<float> silence(static_cast<std::size_t>(config_.melBands) *
                                     static_cast<std::size_t>(melFrames));
    std::vector<float> out(static_cast<std::size_t>(config_.modelDim) *
                           static_cast<std::size_t>(outputFrames(melFrames)));
    encode(silence, melFrames, melFrames, out, nullptr);
}

std::int32_t ConformerEncoder::Impl::encode(std::span<const float> mel, std::int32_t melFrames,
                                            std::int32_t validMelFrames, std::span<float> out,
                                            const std::atomic<bool>* stop) {
    const auto& c = config_;
    if (melFrames < 0 || validMelFrames < 0 || validMelFrames > melFrames) {
        throw std::invalid_argument("valid mel frames " + std::to_string(validMelFrames) +
                                    " outside the " + std::to_string(melFrames) + " frames given");
    }
    if (mel.size() < static_cast<std::size_t>(c.melBands) * static_cast<std::size_t>(melFrames)) {
        throw std::invalid_argument("mel input holds " + std::to_string(mel.size()) +
                                    " values, needs " +
                                    std::to_string(static_cast<std::size_t>(c.melBands) *
                                                   static_cast<std::size_t>(melFrames)));
    }
    const std::int32_t total = outputFrames(melFrames);
    const std::size_t outputSize = static_cast<std::size_t>(c.modelDim) * total;
    if (out.size() < outputSize) {
        throw std::invalid_argument("encoder output holds " + std::to_string(out.size()) +
                                    " values, needs " + std::to_string(outputSize));
    }
    std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(outputSize), 0.0f);
    const std::int32_t frames = outputFrames(validMelFrames);
    if (frames == 0) {
        return 0;
    }

    // The thread count is a property of the calling thread in OpenMP, which oneDNN runs on.
    omp_set_num_threads(threads_);
    const dim rows = (frames + kFrameBlock - 1) / kFrameBlock * kFrameBlock;
    reserve(rows);
    subsampling_->run(convs_, matmuls_, mel.data(), melFrames, validMelFrames, rows, subA_, subB_,
                      x_.data());
    const dim d = c.modelDim;
    if (c.xscaling) {
        const auto scale = std::sqrt(static_cast<float>(d));
        std::for_each_n(x_.begin(), rows * d, [scale](float& v) { v *= scale; });
    }
    preparePositions(rows, total);
    for (std::size_t i = 0; i < layers_.size(); ++i) {
        if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
            context_.stream.wait();
            throw EncodeInterrupted();
        }
        runLayer(layers_[i], rows, frames, positions(i, rows));
    }
    context_.stream.wait();

    for (dim i = 0; i < d; ++i) {
        float* row = out.data() + i * total;
        for (dim t = 0; t < frames; ++t) {
            row[t] = x_[static_cast<std::size_t>(t * d + i)];
        }
    }
    return frames;
}

ConformerEncoder::ConformerEncoder(const WeightSource& weights, int threads)
    : impl_(std::make_unique<Impl>(weights, threads)) {}
ConformerEncoder::~ConformerEncoder() = default;
ConformerEncoder::ConformerEncoder(ConformerEncoder&&) noexcept = default;
ConformerEncoder& ConformerEncoder::operator=(ConformerEncoder&&) noexcept = default;

std::int32_t ConformerEncoder::modelDim() const noexcept {
    return impl_->modelDim();
}
Precision ConformerEncoder::precision() const noexcept {
    return impl_->precision();
}
ConformerEncoder::WeightPlacement ConformerEncoder::weightPlacement() const noexcept {
    return impl_->weightPlacement();
}
std::int32_t ConformerEncoder::outputFrames(std::int32_t melFrames) const {
    return impl_->outputFrames(melFrames);
}
std::int32_t ConformerEncoder::encode(std::span<const float> mel, std::int32_t melFrames,
                                      std::int32_t validMelFrames, std::span<float> out,
                                      const std::atomic<bool>* stop) {
    return impl_->encode(mel, melFrames, validMelFrames, out, stop);
}

} // namespace quillo::ml
