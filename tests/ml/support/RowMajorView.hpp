/*
 * The view holds a reference to the compiled model, so it must not outlive it. A name the model
 * knows is returned directly, unpacked if needed; otherwise a query, key or value name is mapped
 * to its stacked tensor, which is unpacked and cut into thirds. Unpacked bytes are cached per
 * tensor name in a mutable map, so the spans handed out stay valid as long as the view does.
 */
#pragma once

// A compiled model's tensors as NeMo names and lays them out, for tests that compare a set with
// its checkpoint: packed weights back in row-major order, and the stacked attention projections
// ("linear_qkv") split into their query, key and value parts, int8 scales included.

#include "ml/Compiled/CompiledModel.hpp"
#include "ml/Compiled/WeightQuantiser.hpp"
#include "ml/Kernels/DnnlSupport.hpp"

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quillo::ml::testing {

class RowMajorView final : public WeightSource {
public:
    explicit RowMajorView(const CompiledModel& model) : model_(model) {}

    const ParakeetConfig& config() const override { return model_.config(); }

    // For a name "Xlinear_k.weight_scale", part 1 and suffix "_scale" match, the prefix is "X",
    // and the stacked tensor looked up is stackedProjectionName("Xlinear_q.weight") followed by
    // "_scale"; its middle third is returned under the requested name.
    std::optional<TensorRef> find(std::string_view name) const override {
        if (auto tensor = model_.find(name)) {
            return rowMajor(*tensor);
        }
        static constexpr std::array<std::string_view, 3> parts{"linear_q.weight", "linear_k.weight",
                                                               "linear_v.weight"};
        for (std::size_t part = 0; part < parts.size(); ++part) {
            for (const std::string_view suffix : {"", "_scale"}) {
                const auto ending = std::string(parts[part]) + std::string(suffix);
                if (!name.ends_with(ending)) {
                    continue;
                }
                const auto prefix = std::string(name.substr(0, name.size() - ending.size()));
                const auto stacked = model_.find(stackedProjectionName(prefix + "linear_q.weight") +
                                                 std::string(suffix));
                if (!stacked) {
                    return std::nullopt;
                }
                return third(rowMajor(*stacked), part, std::string(name));
            }
        }
        return std::nullopt;
    }

private:
    // A null layout means the tensor is already row-major and is returned as it is. Otherwise it
    // is converted once and kept; std::map nodes do not move, so spans into earlier entries stay
    // valid as new ones are added.
    TensorRef rowMajor(const TensorRef& tensor) const {
        const auto* packed = model_.packedLayout(tensor.name);
        if (packed == nullptr) {
            return tensor;
        }
        auto& bytes = unpacked_[tensor.name];
        if (bytes.empty()) {
            bytes = rowMajorFromPacked(tensor, *packed);
        }
        return {tensor.name, tensor.type, tensor.shape, bytes};
    }

    // Splits on the first dimension with integer division: a [12, 4] float32 tensor of 192 bytes
    // becomes [4, 4], and part 2 takes bytes 128 to 191. A [12] scale tensor becomes [4] in the
    // same way.
    static TensorRef third(TensorRef stacked, std::size_t part, std::string name) {
        const auto rows = stacked.shape.front() / 3;
        const auto size = stacked.bytes.size() / 3;
        stacked.shape.front() = rows;
        stacked.bytes = stacked.bytes.subspan(part * size, size);
        stacked.name = std::move(name);
        return stacked;
    }

    const CompiledModel& model_;
    mutable std::map<std::string, std::vector<std::byte>, std::less<>> unpacked_;
};

} // namespace quillo::ml::testing
