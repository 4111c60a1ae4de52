#pragma once

#include "ml/Compiled/PackedLayout.hpp"
#include "ml/ParakeetConfig.hpp"
#include "ml/Weights/TensorRef.hpp"

#include <memory>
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

    // How tensor `name` is arranged when a kernel's own layout was stored for it (a compiled
    // set); nothing for NeMo's row-major layout.
    virtual const PackedLayout* packedLayout(std::string_view /*name*/) const { return nullptr; }

    // What keeps the tensors' bytes valid: a network holding it may read its weights in place
    // for as long as it lives, with no copy. Null when the bytes live only as long as this
    // source (a checkpoint being read): networks copy them then.
    virtual std::shared_ptr<const void> storage() const { return nullptr; }
    // Maps the tensor's bytes in now, for a network that reads it in place at every call: its
    // first call then takes no page faults.
    virtual void prefault(const TensorRef& /*tensor*/) const noexcept {}
};

} // namespace quillo::ml
