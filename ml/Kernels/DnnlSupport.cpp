/*
 * Builds and runs oneDNN matrix products and convolutions for the networks. DnnlLinear takes a
 * weight that is row-major, packed for this CPU, or packed for another CPU, and chooses a
 * precision this CPU computes in. It then keeps either a oneDNN weight memory in the primitive's
 * preferred layout or int8 panels for the own panel kernel. MatmulCache and ConvCache build
 * primitives on demand, keyed by shape and options, and share one user scratchpad and reusable
 * conversion buffers. DnnlLinear::run converts inputs once per call, then runs them in chunks of
 * rows rounded up to whole tiles. prepare builds those primitives ahead of the first call.
 */
#include "ml/Kernels/DnnlSupport.hpp"

#include "ml/Kernels/Quantise.hpp"
#include "ml/Weights/NetworkWeights.hpp"
#include "ml/Weights/WeightError.hpp"

#include <omp.h>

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

// Allocates memory owned by the engine and copies values.size_bytes() raw bytes into it. The
// values must therefore be kComputeType and exactly fill the dims.
dnnl::memory plainMemory(const DnnlContext& context, std::span<const float> values,
                         const memory::dims& dims, memory::format_tag format) {
    memory result({dims, kComputeType, format}, context.engine);
    std::memcpy(result.get_data_handle(), values.data(), values.size_bytes());
    return result;
}

// Only the three float types map. Any other type, int8 included, throws a WeightError that names
// the tensor; int8ScalesOf relies on this to report unsupported types.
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

// Reorders source into new memory laid out as target and waits on the stream, so the result is
// complete when this returns. A scale of exactly 1 adds no output scale; any other value
// multiplies every element.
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

// Accepts only plain blocked descriptors: no start offset, no extra flags, no padded offsets, and
// within the rank and block limits. It then copies dims, padded dims, strides and inner blocks
// field for field.
std::optional<PackedLayout> packedLayoutOf(const memory::desc& desc) {
    const auto& d = desc.data;
    if (d.format_kind != dnnl_blocked || d.offset0 != 0 || d.extra.flags != 0 || d.ndims <= 0 ||
        static_cast<std::size_t>(d.ndims) > PackedLayout::maxRank ||
        static_cast<std::size_t>(d.format_desc.blocking.inner_nblks) > PackedLayout::maxBlocks) {
        return std::nullopt;
    }
    PackedLayout layout;
    for (int i = 0; i < d.ndims; ++i) {
        if (d.padded_offsets[i] != 0) {
            return std::nullopt;
        }
        layout.dims.push_back(d.dims[i]);
        layout.paddedDims.push_back(d.padded_dims[i]);
        layout.strides.push_back(d.format_desc.blocking.strides[i]);
    }
    for (int b = 0; b < d.format_desc.blocking.inner_nblks; ++b) {
        layout.blocks.push_back({d.format_desc.blocking.inner_blks[b],
                                 static_cast<std::uint8_t>(d.format_desc.blocking.inner_idxs[b])});
    }
    // Only a layout whose bytes are exactly its elements (and padding) can be stored and read
    // back by the record alone.
    const auto extent = layout.extent();
    // The layout is kept only if its extent times the element size equals oneDNN's byte size for
    // the descriptor. For example, an extent of 48 s8 elements must be exactly 48 bytes.
    if (!extent || *extent * memory::data_type_size(desc.data_type()) != desc.get_size()) {
        return std::nullopt;
    }
    return layout;
}

// Builds the raw C descriptor from a layout. It is zero-initialised, so the offset, padded offsets
// and extra flags are 0, the same fields packedLayoutOf insists on. Types other than Int8 and
// BFloat16, Float16 included, become f32.
memory::desc packedDesc(const PackedLayout& layout, DataType type) {
    dnnl_memory_desc_t d{};
    d.ndims = static_cast<int>(layout.dims.size());
    d.data_type = type == DataType::Int8       ? dnnl_s8
                  : type == DataType::BFloat16 ? dnnl_bf16
                                               : dnnl_f32;
    d.format_kind = dnnl_blocked;
    for (std::size_t i = 0; i < layout.dims.size(); ++i) {
        d.dims[i] = layout.dims[i];
        d.padded_dims[i] = layout.paddedDims[i];
        d.format_desc.blocking.strides[i] = layout.strides[i];
    }
    d.format_desc.blocking.inner_nblks = static_cast<int>(layout.blocks.size());
    for (std::size_t b = 0; b < layout.blocks.size(); ++b) {
        d.format_desc.blocking.inner_blks[b] = layout.blocks[b].size;
        d.format_desc.blocking.inner_idxs[b] = layout.blocks[b].dimension;
    }
    return memory::desc(d);
}

// Pairs with the aligned_alloc in reserve.
void Scratchpad::Free::operator()(std::byte* p) const noexcept {
    std::free(p);
}

// In user scratchpad mode a primitive does not allocate its own working memory. Every execute must
// pass DNNL_ARG_SCRATCHPAD, which runRows and DnnlConv::run take from this buffer.
dnnl::primitive_attr Scratchpad::attr() const {
    dnnl::primitive_attr attr;
    attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    return attr;
}

// The buffer only grows. The size is rounded up to a multiple of 64, because aligned_alloc expects
// a size that is a multiple of its alignment; 100 bytes becomes 128. Growing frees the old buffer,
// so memories handed out earlier by memoryFor must not be used after a larger reserve.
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

// Wraps the shared buffer without copying it. Every primitive in a cache uses the same bytes, so
// two executions sharing one Scratchpad must not run at the same time.
dnnl::memory Scratchpad::memoryFor(const DnnlContext& context, const memory::desc& desc) {
    reserve(desc);
    return memory(desc, context.engine, data_.get());
}

namespace {

// The data type the input is converted to before the product. Float32 leaves it at kComputeType.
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

// Post-ops run in this order: for int8, multiply by the per-column scales and then add the bias;
// then, for a scaled accumulate, sum(1/s); then linear ×s; then swish or a plain sum. Example:
// Accumulate with s = 0.5 computes t + 2y and then halves it, giving 0.5t + y. Swish with s ≠ 1
// gives swish(s·t).
dnnl::matmul::primitive_desc matmulDesc(const DnnlContext& context, memory::dim m, memory::dim k,
                                        memory::dim n, Precision precision,
                                        const memory::desc& weights, bool bias, Epilogue epilogue,
                                        float scale, dnnl::primitive_attr attr) {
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
        if (bias) {
            ops.append_binary(dnnl::algorithm::binary_add, biasDesc);
        }
    }
    // A scaled residual, y + s·t, is computed as s·(t + y / s): oneDNN's GEMM kernels (all an
    // AVX2 CPU has for fp32) take a sum only as the first post-op and otherwise fall back to
    // reference code a hundred times slower. With s a power of two (the halved feed-forward
    // residual) both forms round alike.
    const bool scaledSum = epilogue == Epilogue::Accumulate && scale != 1.0f;
    if (scaledSum) {
        ops.append_sum(1.0f / scale);
    }
    if (scale != 1.0f) {
        ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_linear, scale, 0.0f);
    }
    if (epilogue == Epilogue::Swish) {
        ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_swish, 1.0f, 0.0f);
    } else if (epilogue == Epilogue::Accumulate && !scaledSum) {
        ops.append_sum(1.0f);
    }
    attr.set_post_ops(ops);
    // The int8 path receives its bias as the second binary post-op, after scaling. Only the other
    // precisions give the primitive a bias argument, which it adds before the post-ops.
    const auto desc = bias && !int8 ? dnnl::matmul::desc(src, weights, biasDesc, dst)
                                    : dnnl::matmul::desc(src, weights, dst);
    return {desc, attr, context.engine};
}

// Uses the same round-to-nearest-even bit arithmetic as toBFloat16, over a raw buffer. The work is
// split evenly across the OpenMP threads.
void roundToBFloat16(const float* x, std::size_t count, std::uint16_t* out) {
#pragma omp parallel for schedule(static)
    for (std::size_t i = 0; i < count; ++i) {
        auto bits = std::bit_cast<std::uint32_t>(x[i]);
        bits += 0x7fffu + ((bits >> 16) & 1u);
        out[i] = static_cast<std::uint16_t>(bits >> 16);
    }
}

// Symmetric quantisation of the whole input with one scale: returns that scale. Shared across
// the threads (the largest magnitude, then the values), as the product that follows is: one
// thread alone would keep the others waiting for it. Very short inputs stay on one thread.
float quantise(const float* x, std::size_t count, std::int8_t* out) {
    // Inputs below 16384 elements (1 << 14) are handled serially.
    constexpr std::size_t kParallelFrom = 1 << 14;
    if (count < kParallelFrom) {
        const float scale = int8Scale(x, count);
        quantiseInt8(x, count, 1.0f / scale, out);
        return scale;
    }
    float largest = 0.0f;
#pragma omp parallel
    {
        // Each thread takes ceil(count / threads) elements. Example: 20000 elements on 4 threads
        // gives shares of 5000, starting at 0, 5000, 10000 and 15000. Spare threads clamp to count
        // and get size 0.
        const auto members = static_cast<std::size_t>(omp_get_num_threads());
        const auto member = static_cast<std::size_t>(omp_get_thread_num());
        const std::size_t share = (count + members - 1) / members;
        const std::size_t begin = std::min(count, member * share);
        const std::size_t size = std::min(count, begin + share) - begin;
        const float mine = largestMagnitude(x + begin, size);
#pragma omp critical(quillo_quantise)
        // The critical section merges each thread's maximum into largest. The barrier then makes
        // every thread wait until all maxima are in, so they all quantise with the same scale.
        largest = std::max(largest, mine);
#pragma omp barrier
        quantiseInt8(x + begin, size, 1.0f / int8ScaleFor(largest), out + begin);
    }
    return int8ScaleFor(largest);
}

// Whether int8 products run on Int8PanelGemm here (AVX2 without VNNI or AMX).
bool int8ThroughPanels() {
    // Reads the capability flag that routes int8 products through the panel kernel.
    return cpuCapabilities().int8Pairs;
}

// Dequantises a row-major [n, columns] int8 matrix. Element i lies in row i / columns and is
// multiplied by that row's scale. With columns 3, for example, element 4 uses scales[1].
std::vector<float> widenedInt8(std::span<const std::byte> values, std::span<const float> scales,
                               std::size_t columns) {
    std::vector<float> result(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        result[i] = static_cast<float>(static_cast<std::int8_t>(values[i])) * scales[i / columns];
    }
    return result;
}

} // namespace

// The weights descriptor is not part of the key. Each DnnlLinear passes the layout
// preferredWeights gives for the key's k, n and precision. When the cache is full, a miss clears
// it, so a reference from an earlier get stays valid only until such a miss. The scratchpad is
// grown to fit each new primitive's needs.
const MatmulCache::Entry& MatmulCache::get(const Key& key, const memory::desc& weights) {
    auto found = entries_.find(key);
    if (found != entries_.end()) {
        return found->second;
    }
    if (entries_.size() >= kMaxEntries) {
        entries_.clear(); // long-form inputs of ever new lengths: start over rather than grow
    }
    const auto pd = matmulDesc(context_, key.m, key.k, key.n, key.precision, weights, key.bias,
                               key.epilogue, key.scale, scratchpad_.attr());
    scratchpad_.reserve(pd.scratchpad_desc());
    auto [it, inserted] =
        entries_.emplace(key, Entry{dnnl::matmul(pd), pd.scratchpad_desc(), pd.impl_info_str()});
    return it->second;
}

// Returns one implementation name per cached primitive, in the map's unordered iteration order.
std::vector<std::string> MatmulCache::implementations() const {
    std::vector<std::string> names;
    for (const auto& [key, entry] : entries_) {
        names.push_back(entry.implementation);
    }
    return names;
}

// The buffer grows but never shrinks. The returned pointer changes when it grows, and the contents
// from an earlier call are not cleared.
std::byte* MatmulCache::convertedInput(std::size_t bytes) {
    if (converted_.size() < bytes) {
        converted_.resize(bytes);
    }
    return converted_.data();
}

// Grows like convertedInput, but returns a span of exactly count elements.
std::span<std::int16_t> MatmulCache::widenedInput(std::size_t count) {
    if (widened_.size() < count) {
        widened_.resize(count);
    }
    return {widened_.data(), count};
}

// Runs one swish primitive per output width, built once and kept, in place over each row by moving
// the memory's data handle. With 3 rows and n = 256, for example, it runs at y, y + 256 and y +
// 512. The row memory is created without a buffer, since each execute sets one.
void MatmulCache::swish(float* y, memory::dim rows, memory::dim n) {
    auto found = swish_.find(n);
    if (found == swish_.end()) {
        const memory::desc row({1, n}, kComputeType, tag::ab);
        const dnnl::eltwise_forward::desc desc(dnnl::prop_kind::forward_inference,
                                               dnnl::algorithm::eltwise_swish, row, 1.0f);
        found = swish_
                    .emplace(n, Swish{dnnl::eltwise_forward({desc, context_.engine}),
                                      memory(row, context_.engine, nullptr)})
                    .first;
    }
    auto& [primitive, row] = found->second;
    for (memory::dim r = 0; r < rows; ++r) {
        row.set_data_handle(y + r * n);
        primitive.execute(context_.stream, {{DNNL_ARG_SRC, row}, {DNNL_ARG_DST, row}});
    }
}

// Staging area for chunks whose rounded-up rows would overrun the caller's output. It grows but
// never shrinks.
float* MatmulCache::paddedOutput(std::size_t count) {
    if (paddedOutput_.size() < count) {
        paddedOutput_.resize(count);
    }
    return paddedOutput_.data();
}

// Holds the per-column int8 output scales for a single call. These are rewritten before every int8
// product.
float* MatmulCache::outputScales(std::size_t count) {
    if (outputScales_.size() < count) {
        outputScales_.resize(count);
    }
    return outputScales_.data();
}

namespace {

// Float16 and every other non-int8, non-bfloat16 type map to Float32.
Precision precisionOf(DataType type) {
    return type == DataType::Int8       ? Precision::Int8
           : type == DataType::BFloat16 ? Precision::BFloat16
                                        : Precision::Float32;
}

// A non-int8 weight returns no scales. The storedType call exists only to throw for types the
// float paths cannot read. An int8 weight must carry its scales tensor.
std::vector<float> int8ScalesOf(const LinearWeights& weights) {
    if (weights.weight.type != DataType::Int8) {
        (void)storedType(weights.weight); // a clear error for any other non-float type
        return {};
    }
    if (!weights.int8Scales) {
        throw WeightError("int8 tensor \"" + weights.weight.name + "\" has no scales beside it");
    }
    return toFloats(*weights.int8Scales);
}

} // namespace

// Expresses the panel format as a PackedLayout, so it can be recorded and compared like a oneDNN
// layout. Inputs and outputs are padded to the panel depth and width. The innermost tile holds 2
// consecutive inputs for each of width outputs. The next input pair starts 2·width elements on,
// and the next output panel depth·width elements on. With width 4, depth 6 and outputs 8, extent
// gives 48 = 6 × 8, so there are no gaps.
PackedLayout int8PanelLayout(memory::dim k, memory::dim n) {
    const auto depth = static_cast<std::int64_t>(int8PanelDepth(static_cast<std::size_t>(k)));
    const auto outputs = static_cast<std::int64_t>(int8PanelOutputs(static_cast<std::size_t>(n)));
    const auto width = static_cast<std::int64_t>(kInt8PanelWidth);
    return PackedLayout{{k, n}, {depth, outputs}, {2 * width, depth * width}, {{width, 1}, {2, 0}}};
}

// Reorders packed bytes back to a row-major [n, k] matrix, described as dims {k, n} with tag::ba
// so that k is innermost. n is the first axis and k is the product of the rest. A size or dims
// mismatch, or a oneDNN failure, becomes a WeightError.
std::vector<std::byte> rowMajorFromPacked(const TensorRef& weight, const PackedLayout& layout) {
    if (weight.shape.empty() || weight.shape.front() <= 0) {
        throw WeightError("tensor \"" + weight.name + "\" is not a matrix");
    }
    const memory::dim n = weight.shape.front();
    const memory::dim k = weight.elementCount() / n;
    const auto stored = packedDesc(layout, weight.type);
    if (layout.dims != memory::dims{k, n} || stored.get_size() > weight.bytes.size()) {
        throw WeightError("tensor \"" + weight.name +
                          "\" has a packed layout that does not fit it");
    }
    std::vector<std::byte> rowMajor(static_cast<std::size_t>(k * n) * elementSize(weight.type));
    try {
        DnnlContext context;
        // oneDNN memory takes a non-const handle; the reorder only reads the source.
        memory source(stored, context.engine, const_cast<std::byte*>(weight.bytes.data()));
        memory target({{k, n}, stored.data_type(), tag::ba}, context.engine, rowMajor.data());
        dnnl::reorder(source, target).execute(context.stream, source, target);
        context.stream.wait();
    } catch (const dnnl::error& error) {
        throw WeightError("tensor \"" + weight.name +
                          "\" has a packed layout this CPU cannot read (" + error.what() + ")");
    }
    return rowMajor;
}

// n_ is the first axis and k_ is the rest, so a {512, 256} weight gives 512 outputs over 256
// inputs.
DnnlLinear::DnnlLinear(DnnlContext& context, const LinearWeights& weights,
                       const std::optional<TensorRef>& bias, float scale) {
    const auto& weight = weights.weight;
    if (weight.shape.size() < 2) {
        throw WeightError("tensor \"" + weight.name + "\" is not a matrix");
    }
    n_ = weight.shape[0];
    k_ = weight.elementCount() / n_;
    init(context, weights, bias ? toFloats(*bias) : std::vector<float>{}, bias.has_value(), scale);
}

// All parts must share a type and an input width; their output rows add up. For example, query,
// key and value at {256, 256} give n_ = 768.
DnnlLinear::DnnlLinear(DnnlContext& context, std::span<const LinearWeights> weights,
                       std::span<const std::optional<TensorRef>> biases) {
    const auto& first = weights.front().weight;
    k_ = first.elementCount() / first.shape[0];
    n_ = 0;
    for (const auto& part : weights) {
        const auto& weight = part.weight;
        if (weight.type != first.type || weight.elementCount() / weight.shape[0] != k_) {
            throw WeightError("tensor \"" + weight.name + "\" does not match \"" + first.name +
                              "\" in type or width");
        }
        n_ += weight.shape[0];
    }
    // Each bias covers its own part of the outputs; a single weight may hold several parts
    // stacked already (a compiled set stores them so).
    std::vector<float> stackedBias;
    const bool anyBias = std::ranges::any_of(biases, [](const auto& b) { return b.has_value(); });
    if (anyBias) {
        // Every bias is taken to cover an equal share of the outputs. A single stacked 768-row
        // weight with three biases gives 256 each. A part without a bias gets that many zeros.
        const auto width = static_cast<std::size_t>(n_) / biases.size();
        for (const auto& bias : biases) {
            const auto values = bias ? toFloats(*bias) : std::vector<float>(width, 0.0f);
            if (values.size() != width) {
                throw WeightError("tensor \"" + bias->name +
                                  "\" does not match its weights' width");
            }
            stackedBias.insert(stackedBias.end(), values.begin(), values.end());
        }
    }
    // A single weight, which may be pre-stacked or packed, goes through init, which can handle
    // packed storage.
    if (weights.size() == 1) {
        init(context, weights.front(), std::move(stackedBias), anyBias, 1.0f);
        return;
    }
    // Each part is row-major [rows, k], so appending their bytes stacks their rows. Packed parts
    // are refused because their bytes are not rows. Scales are concatenated in the same order, one
    // per stacked output row.
    std::vector<std::byte> stacked;
    std::vector<float> stackedScales;
    for (const auto& part : weights) {
        if (part.packed) {
            throw WeightError("tensor \"" + part.weight.name +
                              "\" is packed and cannot be stacked with others");
        }
        stacked.insert(stacked.end(), part.weight.bytes.begin(), part.weight.bytes.end());
        const auto scales = int8ScalesOf(part);
        stackedScales.insert(stackedScales.end(), scales.begin(), scales.end());
    }
    build(context, stacked, first.type, std::move(stackedScales), std::move(stackedBias), anyBias,
          1.0f);
}

// The order is: unpacked weights are built directly. Packed weights are first offered to
// usePacked. If that fails, they are laid out again: int8 on panel CPUs goes straight into panels,
// and anything else goes through a row-major copy and build. relaidOut_ records that a copy was
// made.
void DnnlLinear::init(DnnlContext& context, const LinearWeights& weights, std::vector<float> bias,
                      bool hasBias, float scale) {
    auto int8Scales = int8ScalesOf(weights);
    if (!weights.packed) {
        build(context, weights.weight.bytes, weights.weight.type, std::move(int8Scales),
              std::move(bias), hasBias, scale);
        return;
    }
    // int8Scales and bias are passed by reference, so when usePacked declines they are still
    // intact for the fallbacks below.
    if (usePacked(context, weights, int8Scales, bias, hasBias, scale)) {
        return;
    }
    // Packed for another CPU's kernels: laid out for this one (a copy).
    if (weights.packed->dims != memory::dims{k_, n_}) {
        throw WeightError("tensor \"" + weights.weight.name +
                          "\" has a packed layout that does not fit it");
    }
    relaidOut_ = true;
    if (weights.weight.type == DataType::Int8 && int8ThroughPanels()) {
        // Straight from the other CPU's layout into the panels: one reorder, no row-major copy.
        panelsFromPacked(context, weights.weight, *weights.packed);
        useInt8Scales(context, std::move(int8Scales), std::move(bias), hasBias, scale);
        return;
    }
    const auto rowMajor = rowMajorFromPacked(weights.weight, *weights.packed);
    build(context, rowMajor, weights.weight.type, std::move(int8Scales), std::move(bias), hasBias,
          scale);
}

// Needs exactly one scale per output. The factor is multiplied into both scales and bias: with
// factor 0.5, a weight scale of 0.02 becomes 0.01 and a bias of 0.4 becomes 0.2.
void DnnlLinear::useInt8Scales(DnnlContext& context, std::vector<float> int8Scales,
                               std::vector<float> bias, bool hasBias, float scale) {
    if (int8Scales.size() != static_cast<std::size_t>(n_)) {
        throw WeightError("int8 weights of width " + std::to_string(n_) + " come with " +
                          std::to_string(int8Scales.size()) + " scales");
    }
    // The factor folds into the scales and the bias, which the kernel adds unscaled.
    weightScales_ = std::move(int8Scales);
    std::ranges::for_each(weightScales_, [scale](float& v) { v *= scale; });
    std::ranges::for_each(bias, [scale](float& v) { v *= scale; });
    if (hasBias) {
        bias_ = plainMemory(context, bias, {1, n_}, tag::ab);
    }
}

// The panel buffer is zero-filled before the reorder writes the real elements. Padded inputs and
// outputs therefore add nothing to any product.
void DnnlLinear::panelsFromPacked(DnnlContext& context, const TensorRef& weight,
                                  const PackedLayout& layout) {
    const auto stored = packedDesc(layout, DataType::Int8);
    if (stored.get_size() > weight.bytes.size()) {
        throw WeightError("tensor \"" + weight.name +
                          "\" has a packed layout that does not fit it");
    }
    const auto inputs = static_cast<std::size_t>(k_);
    const auto outputs = static_cast<std::size_t>(n_);
    panelCopy_.assign(int8PanelBytes(inputs, outputs), 0); // padding stays zero
    try {
        memory source(stored, context.engine, const_cast<std::byte*>(weight.bytes.data()));
        memory target(packedDesc(int8PanelLayout(k_, n_), DataType::Int8), context.engine,
                      panelCopy_.data());
        dnnl::reorder(source, target).execute(context.stream, source, target);
        context.stream.wait();
    } catch (const dnnl::error& error) {
        throw WeightError("tensor \"" + weight.name +
                          "\" has a packed layout this CPU cannot read (" + error.what() + ")");
    }
    panels_ = {panelCopy_.data(), inputs, outputs};
    precision_ = Precision::Int8;
}

// Returns true only when the stored bytes can be used as they are. On the panel path, the layout
// must equal this CPU's panel layout, the byte count must be exact, and there must be n scales.
// When storage is given, the bytes are used in place and storage_ keeps them alive; otherwise they
// are copied.
bool DnnlLinear::usePacked(DnnlContext& context, const LinearWeights& weights,
                           std::vector<float>& int8Scales, std::vector<float>& bias, bool hasBias,
                           float scale) {
    const auto& weight = weights.weight;
    const auto precision = precisionOf(weight.type);
    if (!runsNatively(precision)) {
        return false;
    }
    if (precision == Precision::Int8 && int8ThroughPanels()) {
        if (*weights.packed != int8PanelLayout(k_, n_) ||
            weight.bytes.size() !=
                int8PanelBytes(static_cast<std::size_t>(k_), static_cast<std::size_t>(n_)) ||
            int8Scales.size() != static_cast<std::size_t>(n_)) {
            return false;
        }
        const auto* data = reinterpret_cast<const std::int8_t*>(weight.bytes.data());
        if (weights.storage) {
            storage_ = weights.storage;
        } else {
            panelCopy_.assign(data, data + weight.bytes.size());
            data = panelCopy_.data();
        }
        panels_ = {data, static_cast<std::size_t>(k_), static_cast<std::size_t>(n_)};
        precision_ = precision;
        useInt8Scales(context, std::move(int8Scales), std::move(bias), hasBias, scale);
        return true;
    }
    memory::desc wanted;
    try {
        // oneDNN may fail to create a primitive for this precision here. That counts as "not
        // usable", not as an error.
        wanted = preferredWeights(context, k_, n_, precision);
    } catch (const dnnl::error&) {
        return false;
    }
    // The layout, the exact byte size and the scale count must all match: n scales for int8, none
    // otherwise.
    if (packedLayoutOf(wanted) != *weights.packed || wanted.get_size() != weight.bytes.size() ||
        int8Scales.size() != static_cast<std::size_t>(precision == Precision::Int8 ? n_ : 0)) {
        return false;
    }
    auto* data = const_cast<std::byte*>(weight.bytes.data());
    if (weights.storage) {
        weights_ = memory(wanted, context.engine, data);
        storage_ = weights.storage;
    } else {
        weights_ = memory(wanted, context.engine);
        std::memcpy(weights_.get_data_handle(), data, weight.bytes.size());
    }
    precision_ = precision;
    if (precision == Precision::Int8) {
        // The int8 scales are a copy of their own: the factor folds into them and the bias.
        weightScales_ = std::move(int8Scales);
        std::ranges::for_each(weightScales_, [scale](float& v) { v *= scale; });
        std::ranges::for_each(bias, [scale](float& v) { v *= scale; });
    } else {
        // For float precisions the factor travels through outputScale_ into the cache key and
        // becomes the linear post-op. The bias is therefore left unscaled here.
        outputScale_ = scale; // the primitive scales product and bias alike
    }
    if (hasBias) {
        bias_ = plainMemory(context, bias, {1, n_}, tag::ab);
    }
    return true;
}

// Produces this CPU's packed bytes from a row-major n × k matrix: panels for int8 on panel CPUs,
// otherwise oneDNN's preferred layout. Returns nothing when the precision does not run natively or
// the layout cannot be expressed as a PackedLayout.
std::optional<DnnlLinear::Packed> DnnlLinear::pack(std::span<const std::byte> rowMajor,
                                                   DataType type, memory::dim k, memory::dim n) {
    const auto precision = precisionOf(type);
    if (!runsNatively(precision)) {
        return std::nullopt;
    }
    if (precision == Precision::Int8 && int8ThroughPanels()) {
        const auto inputs = static_cast<std::size_t>(k);
        const auto outputs = static_cast<std::size_t>(n);
        Packed packed{int8PanelLayout(k, n),
                      std::vector<std::byte>(int8PanelBytes(inputs, outputs))};
        packInt8Panels({reinterpret_cast<const std::int8_t*>(rowMajor.data()), inputs * outputs},
                       inputs, outputs,
                       {reinterpret_cast<std::int8_t*>(packed.bytes.data()), packed.bytes.size()});
        return packed;
    }
    DnnlContext context;
    const auto wanted = preferredWeights(context, k, n, precision);
    auto layout = packedLayoutOf(wanted);
    if (!layout) {
        return std::nullopt;
    }
    Packed packed{std::move(*layout), std::vector<std::byte>(wanted.get_size())};
    // dims {k, n} with tag::ba describes the row-major [n, k] input.
    memory source({{k, n}, wanted.data_type(), tag::ba}, context.engine,
                  const_cast<std::byte*>(rowMajor.data()));
    memory target(wanted, context.engine, packed.bytes.data());
    dnnl::reorder(source, target).execute(context.stream, source, target);
    context.stream.wait();
    return packed;
}

// Answers whether usePacked would accept this layout for the weight, judged by the layout alone,
// without building anything.
bool DnnlLinear::readsAsPacked(const TensorRef& weight, const PackedLayout& layout) {
    const auto precision = precisionOf(weight.type);
    if (weight.shape.empty() || weight.shape.front() <= 0 || !runsNatively(precision)) {
        return false;
    }
    const memory::dim n = weight.shape.front();
    const memory::dim k = weight.elementCount() / n;
    if (precision == Precision::Int8 && int8ThroughPanels()) {
        return layout == int8PanelLayout(k, n);
    }
    try {
        return packedLayoutOf(preferredWeights(DnnlContext{}, k, n, precision)) == layout;
    } catch (const dnnl::error&) {
        return false;
    }
}

// tag::any lets oneDNN choose the weight layout. The row count only has to be plausible.
memory::desc DnnlLinear::preferredWeights(const DnnlContext& context, memory::dim k, memory::dim n,
                                          Precision precision) {
    // The preferred weight layout depends on K and N only, not on the number of rows, so one
    // layout serves every call length.
    const memory::dim nominalRows = 64;
    const memory::desc any({k, n}, sourceType(precision), tag::any);
    return matmulDesc(context, nominalRows, k, n, precision, any, false, Epilogue::Store, 1.0f, {})
        .weights_desc();
}

// Checks the scale count, scales and stores the bias, and then picks a path. For int8 the paths
// are oneDNN s8 when int8Dot is available, then the panels, then dequantised fp32. For bf16 they
// are oneDNN bf16 when bfloat16Dot is available, then fp32. On the fp32 paths the reorder
// multiplies the weights by the factor, so the bias was scaled once above and outputScale_ stays
// 1.
void DnnlLinear::build(DnnlContext& context, std::span<const std::byte> rowMajor, DataType type,
                       std::vector<float> int8Scales, std::vector<float> bias, bool hasBias,
                       float scale) {
    if (int8Scales.size() != static_cast<std::size_t>(type == DataType::Int8 ? n_ : 0)) {
        throw WeightError("int8 weights of width " + std::to_string(n_) + " come with " +
                          std::to_string(int8Scales.size()) + " scales");
    }
    std::ranges::for_each(bias, [scale](float& v) { v *= scale; });
    if (hasBias) {
        bias_ = plainMemory(context, bias, {1, n_}, tag::ab);
    }
    // Reorders the row-major [n, k] data into the layout the chosen precision prefers, applying
    // factor, and records that precision.
    auto reorderFrom = [&](memory::data_type stored, const void* data, Precision precision,
                           float factor) {
        const memory source({{k_, n_}, stored, tag::ba}, context.engine, const_cast<void*>(data));
        weights_ =
            reorderInto(context, source, preferredWeights(context, k_, n_, precision), factor);
        precision_ = precision;
    };
    if (type == DataType::Int8) {
        // Without VNNI or AMX, oneDNN's int8 kernels add pairs of products in 16 bits, which
        // saturate for full-range int8 inputs (measured: 23% error instead of 1%), so they are
        // never used: with AVX2 Quillo's own exact kernel runs the product, and without it the
        // dequantised weights compute in fp32: slower and larger, but right.
        if (cpuCapabilities().int8Dot) {
            try {
                reorderFrom(memory::data_type::s8, rowMajor.data(), Precision::Int8, 1.0f);
                weightScales_ = std::move(int8Scales);
                std::ranges::for_each(weightScales_, [scale](float& v) { v *= scale; });
                return;
            } catch (const dnnl::error&) {
                // Fall through to fp32.
            }
        }
        if (int8ThroughPanels()) {
            buildPanels(rowMajor);
            weightScales_ = std::move(int8Scales);
            std::ranges::for_each(weightScales_, [scale](float& v) { v *= scale; });
            return;
        }
        // Dequantises each output row with its own scale. The reorder then applies the factor, so
        // the scales are left unchanged.
        const auto widened = widenedInt8(rowMajor, int8Scales, static_cast<std::size_t>(k_));
        reorderFrom(kComputeType, widened.data(), Precision::Float32, scale);
        return;
    }
    // Float16 always computes in fp32. bf16 is kept only when the CPU has a bf16 dot product and
    // oneDNN accepts it.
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

// Rounds up to a multiple of kTileRows. If that were 16, for example, 37 rows would become 48.
memory::dim roundedToTiles(memory::dim rows) {
    return (rows + kTileRows - 1) / kTileRows * kTileRows;
}

// Bytes per converted input element for each precision.
std::size_t elementSize(Precision precision) {
    return precision == Precision::Int8 ? 1 : precision == Precision::BFloat16 ? 2 : 4;
}

} // namespace

// Repacks row-major [n, k] int8 into the panel layout, held in panelCopy_.
void DnnlLinear::buildPanels(std::span<const std::byte> rowMajor) {
    const auto inputs = static_cast<std::size_t>(k_);
    const auto outputs = static_cast<std::size_t>(n_);
    panelCopy_.resize(int8PanelBytes(inputs, outputs));
    packInt8Panels({reinterpret_cast<const std::int8_t*>(rowMajor.data()), inputs * outputs},
                   inputs, outputs, panelCopy_);
    panels_ = {panelCopy_.data(), inputs, outputs};
    precision_ = Precision::Int8;
}

// Quantises the whole input with one scale. Each column's factor is inputScale × its weight scale,
// which already includes the layer factor. The kernel adds the bias and, for Accumulate, the
// existing output. Swish is applied afterwards as a separate pass, since only the accumulate flag
// reaches the kernel.
void DnnlLinear::runPanels(MatmulCache& cache, const float* x, memory::dim m, float* y,
                           Epilogue epilogue) const {
    const auto count = static_cast<std::size_t>(m * k_);
    auto* quantised = reinterpret_cast<std::int8_t*>(cache.convertedInput(count));
    const float inputScale = quantise(x, count, quantised);
    float* scales = cache.outputScales(static_cast<std::size_t>(n_));
    // weightScales_ holds n_ entries, as useInt8Scales and build check, so every column gets a
    // scale.
    for (std::size_t i = 0; i < weightScales_.size(); ++i) {
        scales[i] = inputScale * weightScales_[i];
    }
    const auto rows = static_cast<std::size_t>(m);
    const auto* bias = bias_ ? static_cast<const float*>(bias_->get_data_handle()) : nullptr;
    multiplyInt8Panels(panels_,
                       {quantised, rows, scales, bias, epilogue == Epilogue::Accumulate, y},
                       cache.widenedInput(rows * int8PanelDepth(panels_.k)));
    if (epilogue != Epilogue::Swish) {
        return;
    }
    cache.swish(y, m, n_);
}

// Builds a primitive for every tile multiple up to kChunkRows, which are the only row counts run
// asks for with converted inputs. Float32 runs use the exact row count, and panels need no
// primitive, so both skip this.
void DnnlLinear::prepare(MatmulCache& cache, Epilogue epilogue) const {
    if (precision_ == Precision::Float32 || panels_.data != nullptr) {
        return;
    }
    for (memory::dim rows = kTileRows; rows <= kChunkRows; rows += kTileRows) {
        (void)cache.get({rows, k_, n_, bias_.has_value(), epilogue, precision_, outputScale_},
                        weights_.get_desc());
    }
}

// room is how many output rows y can hold, and is never less than m. Panels and fp32 run in a
// single call. bf16 and int8 inputs are converted once into a tile-padded buffer and then run in
// chunks of kChunkRows. Example: with 16-row tiles and 64-row chunks, m = 70 runs 64 rows and then
// 6 rows padded to 16.
void DnnlLinear::run(MatmulCache& cache, const float* x, memory::dim m, float* y, Epilogue epilogue,
                     memory::dim room) const {
    room = std::max(room, m);
    if (panels_.data != nullptr) {
        runPanels(cache, x, m, y, epilogue);
        return;
    }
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
    // The rows added to reach a whole tile are zeroed, so the primitive reads zeros there and not
    // data left from an earlier call.
    std::fill(converted + count * size, converted + static_cast<std::size_t>(padded * k_) * size,
              std::byte{0});
    float* scales = nullptr;
    if (precision_ == Precision::BFloat16) {
        roundToBFloat16(x, count, reinterpret_cast<std::uint16_t*>(converted));
    } else {
        const float inputScale = quantise(x, count, reinterpret_cast<std::int8_t*>(converted));
        scales = cache.outputScales(static_cast<std::size_t>(n_));
        for (std::size_t i = 0; i < weightScales_.size(); ++i) {
            scales[i] = inputScale * weightScales_[i];
        }
    }
    for (memory::dim first = 0; first < m; first += kChunkRows) {
        const auto rows = std::min(kChunkRows, m - first);
        // room − first is the number of output rows left for this chunk, which decides whether
        // runRows must stage the output.
        runRows(cache, converted + static_cast<std::size_t>(first * k_) * size, rows,
                roundedToTiles(rows), y + first * n_, room - first, epilogue, scales);
    }
}

// Runs one cached primitive over paddedRows input rows. When those rows exceed room, the output
// goes to the staging area, and only rows × n values are copied back. For example, room 6 with 16
// padded rows stages 16 × n and copies back 6 × n. For Accumulate, the existing rows are copied in
// first so the sum post-op adds to them.
void DnnlLinear::runRows(MatmulCache& cache, const void* input, memory::dim rows,
                         memory::dim paddedRows, float* y, memory::dim room, Epilogue epilogue,
                         float* scales) const {
    auto& context = cache.context();
    const auto& entry =
        cache.get({paddedRows, k_, n_, bias_.has_value(), epilogue, precision_, outputScale_},
                  weights_.get_desc());
    // A chunk rounded up past the room the caller gave writes into a staging area (holding the
    // rows it adds to, for a residual), and only its real rows are copied back.
    float* target = y;
    const auto real = static_cast<std::size_t>(rows * n_);
    if (paddedRows > room) {
        target = cache.paddedOutput(static_cast<std::size_t>(paddedRows * n_));
        if (epilogue == Epilogue::Accumulate) {
            std::copy_n(y, real, target);
        }
    }
    // The scratchpad, source and destination memories wrap existing buffers without copying them.
    std::unordered_map<int, memory> args{
        {DNNL_ARG_WEIGHTS, weights_},
        {DNNL_ARG_SCRATCHPAD, cache.scratchpad().memoryFor(context, entry.scratchpad)},
        {DNNL_ARG_SRC, memory({{paddedRows, k_}, sourceType(precision_), tag::ab}, context.engine,
                              const_cast<void*>(input))},
        {DNNL_ARG_DST, memory({{paddedRows, n_}, kComputeType, tag::ab}, context.engine, target)}};
    // For int8, binary post-op 0 receives the per-column scales and post-op 1 the bias, matching
    // the order matmulDesc appended them in. Other precisions take the bias as the primitive's own
    // argument.
    if (precision_ == Precision::Int8) {
        args.emplace(DNNL_ARG_ATTR_MULTIPLE_POST_OP(0) | DNNL_ARG_SRC_1,
                     memory({{1, n_}, kComputeType, tag::ab}, context.engine, scales));
        if (bias_) {
            args.emplace(DNNL_ARG_ATTR_MULTIPLE_POST_OP(1) | DNNL_ARG_SRC_1, *bias_);
        }
    } else if (bias_) {
        args.emplace(DNNL_ARG_BIAS, *bias_);
    }
    entry.primitive.execute(context.stream, args);
    // The stream is waited on only when results have to be copied out of the staging area. When
    // target is y, this function does not wait.
    if (target != y) {
        context.stream.wait();
        std::copy_n(target, real, y);
    }
}

namespace {

// Describes a single image as {1, channels, height, width}, stored channels-last by default.
memory::desc activationDesc(memory::dim channels, memory::dim height, memory::dim width,
                            memory::format_tag format = tag::nhwc) {
    return memory::desc({1, channels, height, width}, kComputeType, format);
}

// Grouped weights get a leading group axis and per-group channel counts. For example, 4 groups of
// 256 → 256 with a 1 × 31 kernel give {4, 64, 64, 1, 31}.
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

// ReLU comes before swish when both are set. The base attribute carries the user scratchpad mode.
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

// Keyed by geometry and input height, with the same clear-when-full rule as MatmulCache::get.
// Every primitive is built with a bias, which the constructor always supplies.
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

// Takes weights in plain oihw order (goihw when grouped) and reorders them once into the layout
// oneDNN prefers. That layout is probed at height 64, since it does not depend on height. resize
// pads a short or absent bias with zeros, or cuts a long one, to outChannels.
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

// Builds this height's primitive ahead of its first run.
void DnnlConv::prepare(ConvCache& cache, memory::dim height) const {
    (void)cache.get(geometry_, height, weights_.get_desc());
}

// x holds channels-last input of height × width × inChannels, and y receives outHeight × outWidth
// × outChannels. Nothing here waits on the stream.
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
