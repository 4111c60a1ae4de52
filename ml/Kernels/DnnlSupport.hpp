#pragma once

#include "ml/Compiled/PackedLayout.hpp"
#include "ml/Kernels/Int8PanelGemm.hpp"
#include "ml/Precision.hpp"
#include "ml/Weights/DataType.hpp"
#include "ml/Weights/NetworkWeights.hpp"
#include "ml/Weights/TensorRef.hpp"

#include <oneapi/dnnl/dnnl.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quillo::ml {

// The CPU engine and the in-order stream every primitive of one network runs on.
struct DnnlContext {
    dnnl::engine engine{dnnl::engine::kind::cpu, 0};
    dnnl::stream stream{engine};
};

// The element type the networks compute in. Stored weights of any floating-point type are
// widened to it when the network is built.
inline constexpr auto kComputeType = dnnl::memory::data_type::f32;

// A plain (row-major) fp32 memory holding a copy of `values`.
dnnl::memory plainMemory(const DnnlContext& context, std::span<const float> values,
                         const dnnl::memory::dims& dims, dnnl::memory::format_tag tag);

// The oneDNN type of a stored floating-point tensor; WeightError for any other type.
dnnl::memory::data_type storedType(const TensorRef& tensor);

// Copies `source` into a new memory of layout `target` (converting the element type and
// multiplying by `scale`): how weights reach the layout a primitive prefers, once.
dnnl::memory reorderInto(DnnlContext& context, const dnnl::memory& source,
                         const dnnl::memory::desc& target, float scale = 1.0f);

// The record of a weight layout oneDNN chose, when a weights file can hold it (a dense blocked
// layout with nothing appended, such as compensation terms); nothing otherwise.
std::optional<PackedLayout> packedLayoutOf(const dnnl::memory::desc& desc);
// The memory descriptor of a recorded layout holding elements of `type` (fp32, bf16 or int8).
dnnl::memory::desc packedDesc(const PackedLayout& layout, DataType type);

// Int8PanelGemm's panels as a blocked layout over [K, N] (pairs of K innermost, then 16
// outputs, then the pairs, then the panels): how a set compiled on a CPU with AVX2 alone
// records its int8 weights, and how oneDNN reads them back on another.
PackedLayout int8PanelLayout(dnnl::memory::dim k, dnnl::memory::dim n);

// A packed weight ([N, ...] as NeMo shapes it, laid out as `layout` over [K, N]) back in NeMo's
// row-major order: for a CPU whose kernels want another layout or precision than the one it was
// packed for. WeightError when the layout does not fit the tensor.
std::vector<std::byte> rowMajorFromPacked(const TensorRef& weight, const PackedLayout& layout);

// One growing scratch area shared by every primitive of a network (they run one at a time),
// so that no primitive allocates its own temporary memory per call.
class Scratchpad {
public:
    dnnl::primitive_attr attr() const;
    // Makes room for a primitive's scratchpad (called when the primitive is created).
    void reserve(const dnnl::memory::desc& desc);
    dnnl::memory memoryFor(const DnnlContext& context, const dnnl::memory::desc& desc);

private:
    struct Free {
        void operator()(std::byte* p) const noexcept;
    };
    std::unique_ptr<std::byte, Free> data_;
    std::size_t size_ = 0;
};

// What a linear layer does with its product before storing it.
enum class Epilogue : std::uint8_t {
    Store,      // y = x W^T + b
    Swish,      // y = silu(x W^T + b)
    Accumulate, // y += x W^T + b (residual connections)
};

// Primitives kept per cache before it starts over (every length of a 15 s window needs about
// 2300, some 30 KB each).
inline constexpr std::size_t kMaxEntries = 4096;

// Reduced-precision products run on AMX / VNNI kernels whose set-up costs milliseconds for every
// new row count, and every dictation is a new length. They compute in chunks of at most
// kChunkRows rows, each rounded up to a whole AMX tile of kTileRows rows (zero rows, results
// dropped), so four row counts serve every length and are built once, before the first call.
inline constexpr dnnl::memory::dim kTileRows = 16;
inline constexpr dnnl::memory::dim kChunkRows = 64;

// Matmul primitives by shape, created once and reused for every call of that shape, and the
// buffers reduced-precision products convert their input into.
class MatmulCache {
public:
    struct Key {
        dnnl::memory::dim m, k, n;
        bool bias;
        Epilogue epilogue;
        Precision precision;
        float scale; // multiplies the product and bias before the epilogue
        auto operator<=>(const Key&) const = default;
    };
    struct Entry {
        dnnl::matmul primitive;
        dnnl::memory::desc scratchpad;
        std::string implementation; // oneDNN's name for the kernel ("brg:avx512_core_amx")
    };

    MatmulCache(DnnlContext& context, Scratchpad& scratchpad)
        : context_(context), scratchpad_(scratchpad) {}
    const Entry& get(const Key& key, const dnnl::memory::desc& weights);
    DnnlContext& context() { return context_; }
    Scratchpad& scratchpad() { return scratchpad_; }
    // The kernels of the products made so far, for tests.
    std::vector<std::string> implementations() const;
    // Room for a product's input in bf16 or int8, for its per-column output scales, and for
    // the result of a chunk rounded up past the caller's rows.
    std::byte* convertedInput(std::size_t bytes);
    std::span<std::int16_t> widenedInput(std::size_t count);
    // silu in place over each of `rows` rows of `n` values at `y`, for products whose kernel
    // has no epilogue. One primitive and memory per width, pointed at each row in turn, so a
    // call allocates nothing.
    void swish(float* y, dnnl::memory::dim rows, dnnl::memory::dim n);
    float* outputScales(std::size_t count);
    float* paddedOutput(std::size_t count);

private:
    DnnlContext& context_;
    Scratchpad& scratchpad_;
    std::map<Key, Entry> entries_;
    struct Swish {
        dnnl::eltwise_forward primitive;
        dnnl::memory row;
    };
    std::map<dnnl::memory::dim, Swish> swish_;
    std::vector<std::byte> converted_;
    std::vector<std::int16_t> widened_;
    std::vector<float> outputScales_;
    std::vector<float> paddedOutput_;
};

// y[M, N] = x[M, K] W^T (+ b) with W stored [N, K] as NeMo keeps it, reordered once into the
// layout oneDNN's matmul prefers for this K and N; or W stored packed in that layout already
// (a compiled set), read in place from the weights file with no copy. A packed W whose layout
// is not the one this CPU's kernels want (a set compiled on another CPU) is re-laid out once.
//
// The product computes in the precision the weights are stored in: fp32 (fp16 widened), bf16
// (the input rounded to bf16 per call) or int8 (the input quantised per call with one scale for
// the whole matrix, max |x| / 127); accumulation and output are fp32 throughout (int8: exact
// 32-bit sums, then fp32). int8 runs on oneDNN with VNNI or AMX, on Quillo's own kernel with
// AVX2 alone (Int8PanelGemm), whose panels a compiled set stores the same way. Where this CPU
// lacks a precision's instructions (bf16, or AVX2 for int8), the weights are widened to fp32
// once at load: slower and larger, never wrong.
class DnnlLinear {
public:
    DnnlLinear() = default;
    // `scale` multiplies weights and bias (the halved macaron feed-forward residual).
    DnnlLinear(DnnlContext& context, const LinearWeights& weights,
               const std::optional<TensorRef>& bias, float scale = 1.0f);
    DnnlLinear(DnnlContext& context, const TensorRef& weight, const std::optional<TensorRef>& bias,
               float scale = 1.0f)
        : DnnlLinear(context, LinearWeights{weight, std::nullopt}, bias, scale) {}
    // Several NeMo linears over the same input stacked into one wider product (q, k, v); all
    // stored in one type.
    DnnlLinear(DnnlContext& context, std::span<const LinearWeights> weights,
               std::span<const std::optional<TensorRef>> biases);

    dnnl::memory::dim inputs() const { return k_; }
    dnnl::memory::dim outputs() const { return n_; }
    // What the product computes in here (bf16 weights on a CPU without bf16 compute in fp32).
    Precision precision() const { return precision_; }
    // Whether the weights are read in place from their storage (no copy of them was made).
    bool readsInPlace() const { return storage_ != nullptr; }
    // Whether packed weights had to be re-laid out for this CPU.
    bool relaidOut() const { return relaidOut_; }

    // A [N, K] row-major weight of `type` (fp32, bf16 or int8) packed in the layout this CPU's
    // matmul reads at the precision of that type; nothing where this CPU does not compute in
    // it or its layout is not one a weights file can hold.
    struct Packed {
        PackedLayout layout;
        std::vector<std::byte> bytes;
    };
    static std::optional<Packed> pack(std::span<const std::byte> rowMajor, DataType type,
                                      dnnl::memory::dim k, dnnl::memory::dim n);
    // Whether a weight packed in `layout` is read in place here, as it lies.
    static bool readsAsPacked(const TensorRef& weight, const PackedLayout& layout);

    // `room` is how many rows y has room for (0: m). Rows past m that fit are scratch for the
    // padding of a reduced-precision product's last tile, saving a staging copy.
    void run(MatmulCache& cache, const float* x, dnnl::memory::dim m, float* y,
             Epilogue epilogue = Epilogue::Store, dnnl::memory::dim room = 0) const;
    // Builds the primitives every row count of a reduced-precision product uses, so that no
    // call pays for them (fp32 primitives are cheap and made per row count when first used).
    void prepare(MatmulCache& cache, Epilogue epilogue) const;

private:
    // One product of `rows` rows of `input` (already in the product's type) padded to
    // `paddedRows`, into y (room for `room` rows); `scales` are the int8 per-column scales.
    void runRows(MatmulCache& cache, const void* input, dnnl::memory::dim rows,
                 dnnl::memory::dim paddedRows, float* y, dnnl::memory::dim room, Epilogue epilogue,
                 float* scales) const;
    // `rowMajor` holds the [N, K] weights in `type`; int8 weights come with `int8Scales`.
    void build(DnnlContext& context, std::span<const std::byte> rowMajor, DataType type,
               std::vector<float> int8Scales, std::vector<float> bias, bool hasBias, float scale);
    void init(DnnlContext& context, const LinearWeights& weights, std::vector<float> bias,
              bool hasBias, float scale);
    // Int8 weights in Int8PanelGemm's panels, from [N, K] row-major ones.
    void buildPanels(std::span<const std::byte> rowMajor);
    void panelsFromPacked(DnnlContext& context, const TensorRef& weight,
                          const PackedLayout& layout);
    // Takes int8 weights' per-output scales (and the bias), with `scale` folded into both.
    void useInt8Scales(DnnlContext& context, std::vector<float> int8Scales, std::vector<float> bias,
                       bool hasBias, float scale);
    void runPanels(MatmulCache& cache, const float* x, dnnl::memory::dim m, float* y,
                   Epilogue epilogue) const;
    // Uses packed weights as they are when their layout is the one wanted here; false if not.
    bool usePacked(DnnlContext& context, const LinearWeights& weights,
                   std::vector<float>& int8Scales, std::vector<float>& bias, bool hasBias,
                   float scale);
    static dnnl::memory::desc preferredWeights(const DnnlContext& context, dnnl::memory::dim k,
                                               dnnl::memory::dim n, Precision precision);

    dnnl::memory::dim k_ = 0;
    dnnl::memory::dim n_ = 0;
    Precision precision_ = Precision::Float32;
    dnnl::memory weights_;
    std::optional<dnnl::memory> bias_;
    std::vector<float> weightScales_;     // int8: per output channel
    float outputScale_ = 1.0f;            // applied by the primitive (weights read in place)
    std::shared_ptr<const void> storage_; // keeps in-place weights valid
    bool relaidOut_ = false;
    // int8 on a CPU with AVX2 but no VNNI: the panels Quillo's kernel reads (in the storage or
    // in panelCopy_), in place of weights_.
    Int8Panels panels_{nullptr, 0, 0};
    std::vector<std::int8_t> panelCopy_;
};

// A 2-D convolution over channels-last activations [height][width][channels] (the height is
// time and varies per call), with weights reordered once into oneDNN's preferred layout.
struct ConvGeometry {
    dnnl::memory::dim inChannels, outChannels, groups;
    dnnl::memory::dim kernelH, kernelW, strideH, strideW, padH, padW;
    dnnl::memory::dim width; // input width (fixed per layer)
    Epilogue epilogue;       // Store, or Swish; Accumulate is not used for convolutions
    bool relu;
    auto operator<=>(const ConvGeometry&) const = default;

    dnnl::memory::dim outHeight(dnnl::memory::dim height) const {
        return (height + 2 * padH - kernelH) / strideH + 1;
    }
    dnnl::memory::dim outWidth() const { return (width + 2 * padW - kernelW) / strideW + 1; }
};

// Convolution primitives by geometry and input height, shared by every layer of that shape.
class ConvCache {
public:
    struct Entry {
        dnnl::convolution_forward primitive;
        dnnl::memory::desc scratchpad;
    };

    ConvCache(DnnlContext& context, Scratchpad& scratchpad)
        : context_(context), scratchpad_(scratchpad) {}
    const Entry& get(const ConvGeometry& geometry, dnnl::memory::dim height,
                     const dnnl::memory::desc& weights);
    DnnlContext& context() { return context_; }
    Scratchpad& scratchpad() { return scratchpad_; }

private:
    DnnlContext& context_;
    Scratchpad& scratchpad_;
    std::map<std::pair<ConvGeometry, dnnl::memory::dim>, Entry> entries_;
};

class DnnlConv {
public:
    DnnlConv() = default;
    // `weights` holds outChannels * (inChannels / groups) * kernelH * kernelW values in
    // PyTorch's order; `bias` is empty or one value per output channel.
    DnnlConv(DnnlContext& context, const ConvGeometry& geometry, std::span<const float> weights,
             std::span<const float> bias);

    const ConvGeometry& geometry() const { return geometry_; }
    // Builds the primitive for inputs of `height` rows ahead of the first such call.
    void prepare(ConvCache& cache, dnnl::memory::dim height) const;
    // x: [height][width][inChannels] -> y: [outHeight][outWidth][outChannels]
    void run(ConvCache& cache, const float* x, dnnl::memory::dim height, float* y) const;

private:
    ConvGeometry geometry_{};
    dnnl::memory weights_;
    std::optional<dnnl::memory> bias_;
};

} // namespace quillo::ml
