#include "ml/Parakeet/DnnlSupport.hpp"

#include "ml/Parakeet/NetworkWeights.hpp"
#include "ml/Parakeet/WeightError.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

namespace quillo::ml {

using dnnl::memory;
using tag = memory::format_tag;

dnnl::memory plainMemory(const DnnlContext& context, std::span<const float> values,
                         const memory::dims& dims, memory::format_tag format) {
    memory result({dims, kComputeType, format}, context.engine);
    std::memcpy(result.get_data_handle(), values.data(), values.size_bytes());
    return result;
}

memory::data_type storedType(const TensorRef& tensor) {
    switch (tensor.type) {
    case DataType::Float32:
        return memory::data_type::f32;
    case DataType::BFloat16:
        return memory::data_type::bf16;
    case DataType::Float16:
        return memory::data_type::f16;
    default:
        throw WeightError("tensor \"" + tensor.name + "\" is stored as " +
                          std::string(dataTypeName(tensor.type)) +
                          ", which the networks cannot compute with");
    }
}

dnnl::memory reorderInto(DnnlContext& context, const memory& source, const memory::desc& target,
                         float scale) {
    memory result(target, context.engine);
    auto input = source;
    dnnl::primitive_attr attr;
    if (scale != 1.0f) {
        attr.set_output_scales(0, {scale});
    }
    dnnl::reorder(dnnl::reorder::primitive_desc(input, result, attr))
        .execute(context.stream, input, result);
    context.stream.wait();
    return result;
}

void Scratchpad::Free::operator()(std::byte* p) const noexcept {
    std::free(p);
}

dnnl::primitive_attr Scratchpad::attr() const {
    dnnl::primitive_attr attr;
    attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    return attr;
}

void Scratchpad::reserve(const memory::desc& desc) {
    const std::size_t needed = desc.get_size();
    if (needed <= size_) {
        return;
    }
    const std::size_t rounded = (needed + 63) / 64 * 64;
    auto* raw = static_cast<std::byte*>(std::aligned_alloc(64, rounded));
    if (raw == nullptr) {
        throw std::bad_alloc();
    }
    data_.reset(raw);
    size_ = rounded;
}

dnnl::memory Scratchpad::memoryFor(const DnnlContext& context, const memory::desc& desc) {
    reserve(desc);
    return memory(desc, context.engine, data_.get());
}

const MatmulCache::Entry& MatmulCache::get(const Key& key, const memory::desc& weights) {
    auto found = entries_.find(key);
    if (found != entries_.end()) {
        return found->second;
    }
    if (entries_.size() >= kMaxEntries) {
        entries_.clear(); // long-form inputs of ever new lengths: start over rather than grow
    }
    const memory::desc src({key.m, key.k}, kComputeType, tag::ab);
    const memory::desc dst({key.m, key.n}, kComputeType, tag::ab);
    dnnl::post_ops ops;
    if (key.epilogue == Epilogue::Swish) {
        ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_swish, 1.0f, 0.0f);
    } else if (key.epilogue == Epilogue::Accumulate) {
        ops.append_sum(1.0f);
    }
    auto attr = scratchpad_.attr();
    attr.set_post_ops(ops);
    const auto desc =
        key.bias
            ? dnnl::matmul::desc(src, weights, memory::desc({1, key.n}, kComputeType, tag::ab), dst)
            : dnnl::matmul::desc(src, weights, dst);
    dnnl::matmul::primitive_desc pd(desc, attr, context_.engine);
    scratchpad_.reserve(pd.scratchpad_desc());
    auto [it, inserted] = entries_.emplace(key, Entry{dnnl::matmul(pd), pd.scratchpad_desc()});
    return it->second;
}

DnnlLinear::DnnlLinear(DnnlContext& context, const TensorRef& weight,
                       const std::optional<TensorRef>& bias, float scale) {
    if (weight.shape.size() < 2) {
        throw WeightError("tensor \"" + weight.name + "\" is not a matrix");
    }
    n_ = weight.shape[0];
    k_ = weight.elementCount() / n_;
    std::optional<memory> plainBias;
    if (bias) {
        auto biasValues = toFloats(*bias);
        std::ranges::for_each(biasValues, [scale](float& v) { v *= scale; });
        plainBias = plainMemory(context, biasValues, {1, n_}, tag::ab);
    }
    // Reorder straight from the stored bytes, in their stored type: one pass over the weights.
    const memory stored({{k_, n_}, storedType(weight), tag::ba}, context.engine,
                        const_cast<std::byte*>(weight.bytes.data()));
    build(context, stored, std::move(plainBias), scale);
}

DnnlLinear::DnnlLinear(DnnlContext& context, std::span<const TensorRef> weights,
                       std::span<const std::optional<TensorRef>> biases) {
    k_ = weights.front().elementCount() / weights.front().shape[0];
    n_ = 0;
    for (const auto& weight : weights) {
        n_ += weight.shape[0];
    }
    std::vector<float> stacked;
    stacked.reserve(static_cast<std::size_t>(k_ * n_));
    std::vector<float> stackedBias;
    const bool anyBias = std::ranges::any_of(biases, [](const auto& b) { return b.has_value(); });
    for (std::size_t i = 0; i < weights.size(); ++i) {
        const auto values = toFloats(weights[i]);
        stacked.insert(stacked.end(), values.begin(), values.end());
        if (anyBias) {
            if (biases[i]) {
                const auto b = toFloats(*biases[i]);
                stackedBias.insert(stackedBias.end(), b.begin(), b.end());
            } else {
                stackedBias.resize(stackedBias.size() +
                                   static_cast<std::size_t>(weights[i].shape[0]));
            }
        }
    }
    std::optional<memory> plainBias;
    if (anyBias) {
        plainBias = plainMemory(context, stackedBias, {1, n_}, tag::ab);
    }
    build(context, plainMemory(context, stacked, {k_, n_}, tag::ba), std::move(plainBias), 1.0f);
}

void DnnlLinear::build(DnnlContext& context, const memory& plainWeights,
                       std::optional<memory> plainBias, float scale) {
    // The preferred weight layout depends on K and N only, not on the number of rows, so one
    // layout serves every call length.
    const memory::dim nominalRows = 64;
    const dnnl::matmul::desc probe(memory::desc({nominalRows, k_}, kComputeType, tag::ab),
                                   memory::desc({k_, n_}, kComputeType, tag::any),
                                   memory::desc({nominalRows, n_}, kComputeType, tag::ab));
    const dnnl::matmul::primitive_desc pd(probe, context.engine);
    weights_ = reorderInto(context, plainWeights, pd.weights_desc(), scale);
    bias_ = std::move(plainBias);
}

void DnnlLinear::run(MatmulCache& cache, const float* x, memory::dim m, float* y,
                     Epilogue epilogue) const {
    auto& context = cache.context();
    const auto& entry = cache.get({m, k_, n_, bias_.has_value(), epilogue}, weights_.get_desc());
    memory src({{m, k_}, kComputeType, tag::ab}, context.engine, const_cast<float*>(x));
    memory dst({{m, n_}, kComputeType, tag::ab}, context.engine, y);
    std::unordered_map<int, memory> args{
        {DNNL_ARG_SRC, src},
        {DNNL_ARG_WEIGHTS, weights_},
        {DNNL_ARG_DST, dst},
        {DNNL_ARG_SCRATCHPAD, cache.scratchpad().memoryFor(context, entry.scratchpad)}};
    if (bias_) {
        args.emplace(DNNL_ARG_BIAS, *bias_);
    }
    entry.primitive.execute(context.stream, args);
}

namespace {

memory::desc activationDesc(memory::dim channels, memory::dim height, memory::dim width,
                            memory::format_tag format = tag::nhwc) {
    return memory::desc({1, channels, height, width}, kComputeType, format);
}

memory::dims weightDims(const ConvGeometry& g) {
    if (g.groups == 1) {
        return {g.outChannels, g.inChannels, g.kernelH, g.kernelW};
    }
    return {g.groups, g.outChannels / g.groups, g.inChannels / g.groups, g.kernelH, g.kernelW};
}

dnnl::convolution_forward::primitive_desc convDesc(const DnnlContext& context,
                                                   const ConvGeometry& g, memory::dim height,
                                                   const memory::desc& weights, bool bias,
                                                   const dnnl::primitive_attr& attr) {
    const auto src = activationDesc(g.inChannels, height, g.width);
    const auto dst = activationDesc(g.outChannels, g.outHeight(height), g.outWidth());
    const memory::dims strides{g.strideH, g.strideW};
    const memory::dims padding{g.padH, g.padW};
    // Right padding so that oneDNN's output size matches the floor formula.
    const memory::dims paddingRight{(g.outHeight(height) - 1) * g.strideH + g.kernelH - height -
                                        g.padH,
                                    (g.outWidth() - 1) * g.strideW + g.kernelW - g.width - g.padW};
    const auto kind = dnnl::prop_kind::forward_inference;
    const auto algorithm = dnnl::algorithm::convolution_direct;
    const auto desc =
        bias ? dnnl::convolution_forward::desc(kind, algorithm, src, weights,
                                               memory::desc({g.outChannels}, kComputeType, tag::a),
                                               dst, strides, padding, paddingRight)
             : dnnl::convolution_forward::desc(kind, algorithm, src, weights, dst, strides, padding,
                                               paddingRight);
    return {desc, attr, context.engine};
}

dnnl::primitive_attr convAttr(const ConvGeometry& g, const dnnl::primitive_attr& base) {
    auto attr = base;
    dnnl::post_ops ops;
    if (g.relu) {
        ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_relu, 0.0f, 0.0f);
    }
    if (g.epilogue == Epilogue::Swish) {
        ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_swish, 1.0f, 0.0f);
    }
    attr.set_post_ops(ops);
    return attr;
}

} // namespace

const ConvCache::Entry& ConvCache::get(const ConvGeometry& geometry, memory::dim height,
                                       const memory::desc& weights) {
    const auto key = std::make_pair(geometry, height);
    auto found = entries_.find(key);
    if (found != entries_.end()) {
        return found->second;
    }
    if (entries_.size() >= kMaxEntries) {
        entries_.clear();
    }
    // Bias presence is part of the primitive; every convolution here has one (zeros if the
    // checkpoint has none), so the key needs no bias flag.
    const auto pd =
        convDesc(context_, geometry, height, weights, true, convAttr(geometry, scratchpad_.attr()));
    scratchpad_.reserve(pd.scratchpad_desc());
    auto [it, inserted] =
        entries_.emplace(key, Entry{dnnl::convolution_forward(pd), pd.scratchpad_desc()});
    return it->second;
}

DnnlConv::DnnlConv(DnnlContext& context, const ConvGeometry& geometry,
                   std::span<const float> weights, std::span<const float> bias)
    : geometry_(geometry) {
    const auto dims = weightDims(geometry);
    const auto plain =
        plainMemory(context, weights, dims, geometry.groups == 1 ? tag::oihw : tag::goihw);
    // The preferred weight layout does not depend on the input height; probe with a typical one.
    const memory::dim nominalHeight = 64;
    const auto probe =
        convDesc(context, geometry, nominalHeight, memory::desc(dims, kComputeType, tag::any), true,
                 convAttr(geometry, dnnl::primitive_attr()));
    weights_ = reorderInto(context, plain, probe.weights_desc());
    std::vector<float> biasValues(bias.begin(), bias.end());
    biasValues.resize(static_cast<std::size_t>(geometry.outChannels), 0.0f);
    bias_ = plainMemory(context, biasValues, {geometry.outChannels}, tag::a);
}

void DnnlConv::run(ConvCache& cache, const float* x, memory::dim height, float* y) const {
    auto& context = cache.context();
    const auto& g = geometry_;
    const auto& entry = cache.get(g, height, weights_.get_desc());
    memory src(activationDesc(g.inChannels, height, g.width), context.engine,
               const_cast<float*>(x));
    memory dst(activationDesc(g.outChannels, g.outHeight(height), g.outWidth()), context.engine, y);
    entry.primitive.execute(
        context.stream,
        {{DNNL_ARG_SRC, src},
         {DNNL_ARG_WEIGHTS, weights_},
         {DNNL_ARG_BIAS, *bias_},
         {DNNL_ARG_DST, dst},
         {DNNL_ARG_SCRATCHPAD, cache.scratchpad().memoryFor(context, entry.scratchpad)}});
}

} // namespace quillo::ml
