/*
 * Wraps oneDNN matrix products and convolutions for the networks. DnnlLinear and DnnlConv reorder
 * their weights once, at construction, into the layout oneDNN prefers for this CPU. At run time
 * they take a compiled primitive from a MatmulCache or ConvCache keyed on shape and options, and
 * build it on a miss. Both caches share one Scratchpad that grows to the largest primitive's need.
 * MatmulCache also keeps grow-only buffers for converted inputs, staged outputs and per-column
 * scales. The prepare calls build primitives ahead of time, so later runs at those shapes find
 * them cached.
 */
#include "ml/Parakeet/DnnlSupport.hpp"

#include "ml/Parakeet/NetworkWeights.hpp"
#include "ml/Parakeet/WeightError.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

namespace quillo::ml {

using dnnl::memory;
using tag = memory::format_tag;

// Copies `values` into memory the engine allocates with the given dims and layout. `values` must
// hold exactly as many bytes as that descriptor.
dnnl::memory plainMemory(const DnnlContext& context, std::span<const float> values,
                         const memory::dims& dims, memory::format_tag format) {
    memory result({dims, kComputeType, format}, context.engine);
    std::memcpy(result.get_data_handle(), values.data(), values.size_bytes());
    return result;
}

// Maps a stored tensor type onto oneDNN's type. Any type other than the three float types throws
// WeightError naming the tensor.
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

// Copies `source` into a new memory of layout `target`, multiplying every value by `scale` when it
// is not 1. The wait makes the result complete before it is returned, so the caller may release
// the source afterwards.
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

// User scratchpad mode makes primitives take their scratch space as an execution argument rather
// than allocating their own.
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
    // aligned_alloc wants a size that is a multiple of the alignment, so 100 bytes needed becomes
    // 128. The buffer only ever grows.
    const std::size_t rounded = (needed + 63) / 64 * 64;
    auto* raw = static_cast<std::byte*>(std::aligned_alloc(64, rounded));
    if (raw == nullptr) {
        throw std::bad_alloc();
    }
    data_.reset(raw);
    size_ = rounded;
}

// Wraps the current buffer at execution time. A later reserve may replace the buffer, so this must
// be called for each execution.
dnnl::memory Scratchpad::memoryFor(const DnnlContext& context, const memory::desc& desc) {
    reserve(desc);
    return memory(desc, context.engine, data_.get());
}

namespace {

// Element type of the matrix-product input. For fp32 it is the compute type itself.
memory::data_type sourceType(Precision precision) {
    switch (precision) {
    case Precision::BFloat16:
        return memory::data_type::bf16;
    case Precision::Int8:
        return memory::data_type::s8;
    case Precision::Float32:
        break;
    }
    return kComputeType;
}

dnnl::matmul::primitive_desc matmulDesc(const DnnlContext& context, memory::dim m, memory::dim k,
                                        memory::dim n, Precision precision,
                                        const memory::desc& weights, bool bias, Epilogue epilogue,
                                        dnnl::primitive_attr attr) {
    // Output and bias are always in the compute type. Only the input follows the precision.
    const memory::desc src({m, k}, sourceType(precision), tag::ab);
    const memory::desc dst({m, n}, kComputeType, tag::ab);
    const memory::desc biasDesc({1, n}, kComputeType, tag::ab);
    dnnl::post_ops ops;
    const bool int8 = precision == Precision::Int8;
    if (int8) {
        // The per-column scales (input scale × weight scale[n]) change with every call. As
        // runtime output scales they would push oneDNN off its AMX / VNNI kernels onto a
        // generic int8 GEMM, so they multiply the fp32 result as a post-op operand instead; the
        // bias joins after them, unscaled.
        ops.append_binary(dnnl::algorithm::binary_mul, biasDesc);
        // Order matters: runRows passes the scales as post-op 0 and the bias as post-op 1. In the
        // int8 case the bias is left out of the matmul descriptor below.
        if (bias) {
            ops.append_binary(dnnl::algorithm::binary_add, biasDesc);
        }
    }
    // Swish with alpha 1 gives x·sigmoid(x). The sum post-op adds the result to what the
    // destination already holds, for a residual.
    if (epilogue == Epilogue::Swish) {
        ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_swish, 1.0f, 0.0f);
    } else if (epilogue == Epilogue::Accumulate) {
        ops.append_sum(1.0f);
    }
    attr.set_post_ops(ops);
    const auto desc = bias && !int8 ? dnnl::matmul::desc(src, weights, biasDesc, dst)
                                    : dnnl::matmul::desc(src, weights, dst);
    return {desc, attr, context.engine};
}

// Rounds to nearest, ties to even, by adding 0x7fff plus the lowest kept bit before truncating.
// For 0x3f808000 the kept bit is 0, so the sum stays below the carry and truncation gives 0x3f80.
void roundToBFloat16(const float* x, std::size_t count, std::uint16_t* out) {
#pragma omp parallel for schedule(static)
    for (std::size_t i = 0; i < count; ++i) {
        auto bits = std::bit_cast<std::uint32_t>(x[i]);
        bits += 0x7fffu + ((bits >> 16) & 1u);
        out[i] = static_cast<std::uint16_t>(bits >> 16);
    }
}

// Symmetric quantisation of the whole input with one scale: returns that scale.
float quantise(const float* x, std::size_t count, std::int8_t* out) {
    // `simd` lets the compiler vectorise the max (it may not reorder floating point on its own;
    // the order does not matter for a max). One thread does it in microseconds.
    float largest = 0.0f;
#pragma omp simd reduction(max : largest)
    for (std::size_t i = 0; i < count; ++i) {
        largest = std::max(largest, std::abs(x[i]));
    }
    // An all-zero or non-finite input gets scale 1, so the division below stays defined. Otherwise
    // the largest magnitude maps to 127.
    const float scale = largest > 0.0f && std::isfinite(largest) ? largest / 127.0f : 1.0f;
    const float inverse = 1.0f / scale;
    // Round to nearest even by adding and taking away 1.5 * 2^23, exact for |v| < 2^22: what
    // nearbyint does, but inline, so the loop vectorises (nearbyint is a library call here).
    constexpr float kRounder = 12582912.0f;
#pragma omp parallel for schedule(static)
    for (std::size_t i = 0; i < count; ++i) {
        const float v = std::clamp(x[i] * inverse, -127.0f, 127.0f);
        const float q = (v + kRounder) - kRounder;
        // NaN stays out of the integer conversion (it would be undefined); it becomes 0.
        out[i] = q == q ? static_cast<std::int8_t>(q) : 0;
    }
    return scale;
}

// Dequantises [n, k] row-major int8 weights, where each row has its own scale. With 4 columns,
// element 9 lies in row 2 and takes scales[2].
std::vector<float> widenedInt8(std::span<const std::byte> values, std::span<const float> scales,
                               std::size_t columns) {
    std::vector<float> result(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        result[i] = static_cast<float>(static_cast<std::int8_t>(values[i])) * scales[i / columns];
    }
    return result;
}

} // namespace

const MatmulCache::Entry& MatmulCache::get(const Key& key, const memory::desc& weights) {
    auto found = entries_.find(key);
    if (found != entries_.end()) {
        return found->second;
    }
    // Clearing invalidates references that get returned earlier, so an entry must be used before
    // the next get.
    if (entries_.size() >= kMaxEntries) {
        entries_.clear(); // long-form inputs of ever new lengths: start over rather than grow
    }
    const auto pd = matmulDesc(context_, key.m, key.k, key.n, key.precision, weights, key.bias,
                               key.epilogue, scratchpad_.attr());
    // Each new primitive may enlarge the shared scratchpad. This way every cached primitive fits
    // in it.
    scratchpad_.reserve(pd.scratchpad_desc());
    auto [it, inserted] = entries_.emplace(key, Entry{dnnl::matmul(pd), pd.scratchpad_desc()});
    return it->second;
}

// These three buffers only grow. A pointer stays valid only until the next call that asks for
// more.
std::byte* MatmulCache::convertedInput(std::size_t bytes) {
    if (converted_.size() < bytes) {
        converted_.resize(bytes);
    }
    return converted_.data();
}

float* MatmulCache::paddedOutput(std::size_t count) {
    if (paddedOutput_.size() < count) {
        paddedOutput_.resize(count);
    }
    return paddedOutput_.data();
}

float* MatmulCache::outputScales(std::size_t count) {
    if (outputScales_.size() < count) {
        outputScales_.resize(count);
    }
    return outputScales_.data();
}

DnnlLinear::DnnlLinear(DnnlContext& context, const LinearWeights& weights,
                       const std::optional<TensorRef>& bias, float scale) {
    const auto& weight = weights.weight;
    if (weight.shape.size() < 2) {
        throw WeightError("tensor \"" + weight.name + "\" is not a matrix");
    }
    // The first dimension is the output width n, and the rest flatten into k. A [512, 256, 1]
    // tensor gives n = 512 and k = 256.
    n_ = weight.shape[0];
    k_ = weight.elementCount() / n_;
    std::vector<float> int8Scales;
    if (weight.type == DataType::Int8) {
        if (!weights.int8Scales) {
            throw WeightError("int8 tensor \"" + weight.name + "\" has no scales beside it");
        }
        int8Scales = toFloats(*weights.int8Scales);
    } else {
        (void)storedType(weight); // a clear error for any other non-float type
    }
    build(context, weight.bytes, weight.type, std::move(int8Scales),
          bias ? toFloats(*bias) : std::vector<float>{}, bias.has_value(), scale);
}

// Stacks several matrices of equal width along n, so one product computes them all. Three [256,
// 256] matrices give n = 768. `weights` must not be empty, and `biases` needs one entry per
// matrix.
DnnlLinear::DnnlLinear(DnnlContext& context, std::span<const LinearWeights> weights,
                       std::span<const std::optional<TensorRef>> biases) {
    const auto& first = weights.front().weight;
    k_ = first.elementCount() / first.shape[0];
    n_ = 0;
    std::vector<std::byte> stacked;
    std::vector<float> stackedScales;
    std::vector<float> stackedBias;
    const bool anyBias = std::ranges::any_of(biases, [](const auto& b) { return b.has_value(); });
    for (std::size_t i = 0; i < weights.size(); ++i) {
        const auto& weight = weights[i].weight;
        // The first tensor fixes the type, so int8 scales are stacked for all of the matrices or
        // for none.
        if (weight.type != first.type || weight.elementCount() / weight.shape[0] != k_) {
            throw WeightError("tensor \"" + weight.name + "\" does not match \"" + first.name +
                              "\" in type or width");
        }
        n_ += weight.shape[0];
        stacked.insert(stacked.end(), weight.bytes.begin(), weight.bytes.end());
        if (weight.type == DataType::Int8) {
            if (!weights[i].int8Scales) {
                throw WeightError("int8 tensor \"" + weight.name + "\" has no scales beside it");
            }
            const auto scales = toFloats(*weights[i].int8Scales);
            stackedScales.insert(stackedScales.end(), scales.begin(), scales.end());
        }
        // When any matrix has a bias, the ones without one get zeros. This keeps each bias aligned
        // with its matrix's columns.
        if (anyBias) {
            if (biases[i]) {
                const auto b = toFloats(*biases[i]);
                stackedBias.insert(stackedBias.end(), b.begin(), b.end());
            } else {
                stackedBias.resize(stackedBias.size() + static_cast<std::size_t>(weight.shape[0]));
            }
        }
    }
    build(context, stacked, first.type, std::move(stackedScales), std::move(stackedBias), anyBias,
          1.0f);
}

// tag::any lets oneDNN choose the layout its kernel wants for these K and N.
memory::desc DnnlLinear::preferredWeights(const DnnlContext& context, Precision precision) const {
    // The preferred weight layout depends on K and N only, not on the number of rows, so one
    // layout serves every call length.
    const memory::dim nominalRows = 64;
    const memory::desc any({k_, n_}, sourceType(precision), tag::any);
    return matmulDesc(context, nominalRows, k_, n_, precision, any, false, Epilogue::Store, {})
        .weights_desc();
}

void DnnlLinear::build(DnnlContext& context, std::span<const std::byte> rowMajor, DataType type,
                       std::vector<float> int8Scales, std::vector<float> bias, bool hasBias,
                       float scale) {
    // Int8 weights need exactly one scale per output column. Every other type needs none.
    if (int8Scales.size() != static_cast<std::size_t>(type == DataType::Int8 ? n_ : 0)) {
        throw WeightError("int8 weights of width " + std::to_string(n_) + " come with " +
                          std::to_string(int8Scales.size()) + " scales");
    }
    // `scale` multiplies the whole output, scale·(xW + b), so the bias is scaled here and the
    // weights are scaled in the reorder or in their scales.
    std::ranges::for_each(bias, [scale](float& v) { v *= scale; });
    if (hasBias) {
        bias_ = plainMemory(context, bias, {1, n_}, tag::ab);
    }
    auto reorderFrom = [&](memory::data_type stored, const void* data, Precision precision,
                           float factor) {
        // The [n, k] row-major bytes, read with tag::ba, form the k × n matrix the product needs,
        // without a transposing copy.
        const memory source({{k_, n_}, stored, tag::ba}, context.engine, const_cast<void*>(data));
        weights_ = reorderInto(context, source, preferredWeights(context, precision), factor);
        precision_ = precision;
    };
    if (type == DataType::Int8) {
        // Without VNNI or AMX, oneDNN's int8 kernels add pairs of products in 16 bits, which
        // saturate for full-range int8 inputs (measured: 23% error instead of 1%). There the
        // dequantised weights compute in fp32: slower and larger, but right.
        if (cpuCapabilities().int8Dot) {
            try {
                // int8 cannot absorb `scale` in the reorder, so it is folded into the per-column
                // weight scales instead.
                reorderFrom(memory::data_type::s8, rowMajor.data(), Precision::Int8, 1.0f);
                weightScales_ = std::move(int8Scales);
                std::ranges::for_each(weightScales_, [scale](float& v) { v *= scale; });
                return;
            } catch (const dnnl::error&) {
                // Fall through to fp32.
            }
        }
        // This fallback dequantises and folds `scale` into the fp32 reorder. It is also taken when
        // oneDNN rejects the int8 reorder.
        const auto widened = widenedInt8(rowMajor, int8Scales, static_cast<std::size_t>(k_));
        reorderFrom(kComputeType, widened.data(), Precision::Float32, scale);
        return;
    }
    // fp16 and fp32 stored weights, and bf16 on CPUs without bf16 dot instructions, are converted
    // by the reorder and computed in fp32.
    const auto stored = type == DataType::BFloat16  ? memory::data_type::bf16
                        : type == DataType::Float16 ? memory::data_type::f16
                                                    : memory::data_type::f32;
    if (type == DataType::BFloat16 && cpuCapabilities().bfloat16Dot) {
        try {
            reorderFrom(stored, rowMajor.data(), Precision::BFloat16, scale);
            return;
        } catch (const dnnl::error&) {
            // Fall through to fp32.
        }
    }
    reorderFrom(stored, rowMajor.data(), Precision::Float32, scale);
}

namespace {

// Rounds a row count up to the next multiple of kTileRows.
memory::dim roundedToTiles(memory::dim rows) {
    return (rows + kTileRows - 1) / kTileRows * kTileRows;
}

std::size_t elementSize(Precision precision) {
    return precision == Precision::Int8 ? 1 : precision == Precision::BFloat16 ? 2 : 4;
}

} // namespace

void DnnlLinear::prepare(MatmulCache& cache, Epilogue epilogue) const {
    // fp32 products run on the exact row count, so there is no fixed set of padded shapes to build
    // here.
    if (precision_ == Precision::Float32) {
        return;
    }
    // Builds one primitive for each padded chunk height that run can ask for. A later call at a
    // new length then finds its primitives cached.
    for (memory::dim rows = kTileRows; rows <= kChunkRows; rows += kTileRows) {
        (void)cache.get({rows, k_, n_, bias_.has_value(), epilogue, precision_},
                        weights_.get_desc());
    }
}

void DnnlLinear::run(MatmulCache& cache, const float* x, memory::dim m, float* y, Epilogue epilogue,
                     memory::dim room) const {
    // `room` is how many rows `y` can hold, at least the m rows written.
    room = std::max(room, m);
    if (precision_ == Precision::Float32) {
        runRows(cache, x, m, m, y, room, epilogue, nullptr);
        return;
    }
    // Convert the whole input once (one int8 scale for all rows, as if unchunked), zero rows
    // up to a whole tile.
    const auto padded = roundedToTiles(m);
    const auto count = static_cast<std::size_t>(m * k_);
    const auto size = elementSize(precision_);
    std::byte* converted = cache.convertedInput(static_cast<std::size_t>(padded * k_) * size);
    // Only the rows past m are zeroed. They feed the padded rows, whose outputs are dropped or
    // staged away.
    std::fill(converted + count * size, converted + static_cast<std::size_t>(padded * k_) * size,
              std::byte{0});
    float* scales = nullptr;
    if (precision_ == Precision::BFloat16) {
        roundToBFloat16(x, count, reinterpret_cast<std::uint16_t*>(converted));
    } else {
        // One scale for the whole input gives every chunk the same quantisation it would get if
        // the input were unchunked. The output scales then combine it with each column's weight
        // scale.
        const float inputScale = quantise(x, count, reinterpret_cast<std::int8_t*>(converted));
        scales = cache.outputScales(static_cast<std::size_t>(n_));
        for (std::size_t i = 0; i < weightScales_.size(); ++i) {
            scales[i] = inputScale * weightScales_[i];
        }
    }
    for (memory::dim first = 0; first < m; first += kChunkRows) {
        const auto rows = std::min(kChunkRows, m - first);
        // `room - first` is the space left from this chunk's first row. Only a chunk near the end
        // can run past it.
        runRows(cache, converted + static_cast<std::size_t>(first * k_) * size, rows,
                roundedToTiles(rows), y + first * n_, room - first, epilogue, scales);
    }
}

void DnnlLinear::runRows(MatmulCache& cache, const void* input, memory::dim rows,
                         memory::dim paddedRows, float* y, memory::dim room, Epilogue epilogue,
                         float* scales) const {
    auto& context = cache.context();
    const auto& entry = cache.get({paddedRows, k_, n_, bias_.has_value(), epilogue, precision_},
                                  weights_.get_desc());
    // A chunk rounded up past the room the caller gave writes into a staging area (holding the
    // rows it adds to, for a residual), and only its real rows are copied back.
    float* target = y;
    const auto real = static_cast<std::size_t>(rows * n_);
    // Padded rows beyond the caller's room would write outside `y`. The copy into staging lets an
    // Accumulate epilogue add to the real rows' current values.
    if (paddedRows > room) {
        target = cache.paddedOutput(static_cast<std::size_t>(paddedRows * n_));
        if (epilogue == Epilogue::Accumulate) {
            std::copy_n(y, real, target);
        }
    }
    std::unordered_map<int, memory> args{
        {DNNL_ARG_WEIGHTS, weights_},
        {DNNL_ARG_SCRATCHPAD, cache.scratchpad().memoryFor(context, entry.scratchpad)},
        {DNNL_ARG_SRC, memory({{paddedRows, k_}, sourceType(precision_), tag::ab}, context.engine,
                              const_cast<void*>(input))},
        {DNNL_ARG_DST, memory({{paddedRows, n_}, kComputeType, tag::ab}, context.engine, target)}};
    if (precision_ == Precision::Int8) {
        // Post-op indices 0 and 1 match the order in which matmulDesc appended the scales and the
        // bias.
        args.emplace(DNNL_ARG_ATTR_MULTIPLE_POST_OP(0) | DNNL_ARG_SRC_1,
                     memory({{1, n_}, kComputeType, tag::ab}, context.engine, scales));
        if (bias_) {
            args.emplace(DNNL_ARG_ATTR_MULTIPLE_POST_OP(1) | DNNL_ARG_SRC_1, *bias_);
        }
    } else if (bias_) {
        args.emplace(DNNL_ARG_BIAS, *bias_);
    }
    entry.primitive.execute(context.stream, args);
    if (target != y) {
        // The staged result must be complete before its real rows are copied back.
        context.stream.wait();
        std::copy_n(target, real, y);
    }
}

namespace {

// Batch 1, with channels, height and width stored channels-last by default.
memory::desc activationDesc(memory::dim channels, memory::dim height, memory::dim width,
                            memory::format_tag format = tag::nhwc) {
    return memory::desc({1, channels, height, width}, kComputeType, format);
}

// Grouped weights take a leading group dimension. A depthwise convolution over C channels has
// groups = C and gives {C, 1, 1, kH, kW}.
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
    // ReLU comes before Swish when both are set.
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
    // The height is part of the key, so each input length gets its own primitive. The width is
    // fixed by the geometry.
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
    // Only the weights layout chosen by this probe is kept. The probe primitive itself is
    // discarded.
    const auto probe =
        convDesc(context, geometry, nominalHeight, memory::desc(dims, kComputeType, tag::any), true,
                 convAttr(geometry, dnnl::primitive_attr()));
    weights_ = reorderInto(context, plain, probe.weights_desc());
    std::vector<float> biasValues(bias.begin(), bias.end());
    // A bias shorter than the output channels, including an empty one, is filled out with zeros.
    biasValues.resize(static_cast<std::size_t>(geometry.outChannels), 0.0f);
    bias_ = plainMemory(context, biasValues, {geometry.outChannels}, tag::a);
}

void DnnlConv::prepare(ConvCache& cache, memory::dim height) const {
    (void)cache.get(geometry_, height, weights_.get_desc());
}

// `x` and `y` are wrapped in place, with shapes from the geometry and `height`, so they must hold
// at least that many values.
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
