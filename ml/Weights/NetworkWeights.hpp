#pragma once

#include "ml/Weights/TensorRef.hpp"
#include "ml/Weights/WeightSource.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillo::ml {

// How a linear layer's weight matrix is stored: floating point (fp32, fp16, bf16), or int8 with
// one fp32 scale per output channel ([N]) beside it; in NeMo's row-major layout, or packed in
// the layout a matrix-product kernel reads (fp32, bf16 or int8 only).
struct LinearWeights {
    TensorRef weight;
    std::optional<TensorRef> int8Scales;
    const PackedLayout* packed = nullptr;
    // Keeps `weight.bytes` valid for a network that reads them in place; null: copy them.
    std::shared_ptr<const void> storage{};
};

// Typed access to the NeMo-named tensors a network is built from. Every lookup checks the
// shape, so a checkpoint of another architecture fails at construction with a WeightError
// naming the tensor, never later with an out-of-bounds read.
class NetworkWeights {
public:
    explicit NetworkWeights(const WeightSource& source) : source_(source) {}
    ~NetworkWeights() { releaseLast(); }
    NetworkWeights(const NetworkWeights&) = delete;
    NetworkWeights& operator=(const NetworkWeights&) = delete;

    const ParakeetConfig& config() const { return source_.config(); }

    // The tensor, which must exist with exactly this shape and a floating-point type.
    TensorRef require(const std::string& name, const std::vector<std::int64_t>& shape) const;
    // The same for a tensor that may be absent (biases of models built without them).
    std::optional<TensorRef> optional(const std::string& name,
                                      const std::vector<std::int64_t>& shape) const;

    // A linear layer's weight matrix, which must have exactly this shape: floating point, or
    // int8 with its scales (a reduced-precision model set), plain or packed.
    LinearWeights linear(const std::string& name, const std::vector<std::int64_t>& shape) const;
    // Whether the source holds this tensor at all.
    bool has(const std::string& name) const { return source_.find(name).has_value(); }

    // The network reads the tensor last asked for in place: its pages are mapped now and stay.
    void keepLastMapped() const noexcept;

    // The tensor's values widened to fp32, whatever floating-point type it is stored in.
    std::vector<float> floats(const std::string& name,
                              const std::vector<std::int64_t>& shape) const;

private:
    LinearWeights packedLinear(const std::string& name, const std::vector<std::int64_t>& shape,
                               const PackedLayout& packed) const;
    // Networks copy each tensor right after asking for it, so when the next one is asked for,
    // the previous one's source pages may go.
    void releaseLast() const noexcept;

    const WeightSource& source_;
    mutable std::optional<TensorRef> last_;
};

// Widen a stored floating-point tensor (float32, float16, bfloat16) to fp32 values.
std::vector<float> toFloats(const TensorRef& tensor);

} // namespace quillo::ml
