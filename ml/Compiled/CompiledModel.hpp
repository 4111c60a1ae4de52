#pragma once

#include "base/Expected.hpp"
#include "ml/Compiled/CompiledModelError.hpp"
#include "ml/Compiled/CompiledModelHeader.hpp"
#include "ml/Compiled/NetworkKind.hpp"
#include "ml/Weights/MappedFile.hpp"
#include "ml/Weights/WeightSource.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace quillo::ml {

// One compiled model folder ("encoder"): its header, and its weights file mapped into
// memory. Tensors are views into the mapping; nothing is copied at load, and networks may keep
// reading the mapping after this object is gone (storage()).
class CompiledModel final : public WeightSource {
public:
    // Opens and validates the folder: the header must parse, and the weights file must hold
    // every byte the tensor table points at.
    static Expected<CompiledModel, CompiledModelError>
    open(const std::filesystem::path& modelFolder);

    NetworkKind kind() const { return header_.kind; }
    Precision precision() const { return header_.precision; }
    const ParakeetConfig& config() const override { return header_.config; }
    std::optional<TensorRef> find(std::string_view name) const override;
    void releaseTensor(const TensorRef& tensor) const noexcept override {
        weights_->releasePages(tensor.bytes);
    }
    const PackedLayout* packedLayout(std::string_view name) const override;
    std::shared_ptr<const void> storage() const override { return weights_; }
    void prefault(const TensorRef& tensor) const noexcept override {
        weights_->populate(tensor.bytes);
    }
    const std::vector<CompiledTensor>& tensors() const { return header_.tensors; }
    // The tensors packed in a layout this CPU's kernels do not read as it lies (the set was
    // compiled on another CPU): loading re-lays them out, a copy in memory.
    std::size_t tensorsPackedForAnotherCpu() const;

private:
    CompiledModel() = default;

    CompiledModelHeader header_;
    std::shared_ptr<const MappedFile> weights_;
    std::map<std::string, std::size_t, std::less<>> byName_;
};

} // namespace quillo::ml
