#pragma once

#include "ml/ParakeetConfig.hpp"
#include "ml/TensorRef.hpp"

#include <optional>
#include <string_view>

namespace quillo::ml {

// Where a network finds its weights: a NeMo checkpoint being read, or a compiled model folder.
// Tensors are named as in the NeMo state dictionary ("encoder.layers.0.self_attn.linear_q.weight")
// and keep NeMo's shapes; a source may hold only the tensors of one network.
class WeightSource {
public:
    virtual ~WeightSource() = default;

    virtual const ParakeetConfig& config() const = 0;
    virtual std::optional<TensorRef> find(std::string_view name) const = 0;

    // A network has copied this tensor into memory of its own: the source may drop the bytes'
    // pages from resident memory (reading them again stays correct, only slower), so building
    // a network does not hold the weights twice.
    virtual void releaseTensor(const TensorRef& /*tensor*/) const noexcept {}
};

} // namespace quillo::ml
