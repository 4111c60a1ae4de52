#pragma once

#include "ml/DenseView.hpp"
#include "ml/Model.hpp"

#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillo::ml {

// The valid length a length feature ("audio_length", "mel_length") gives for the `extent`
// steps of its sequence ("audio_signal", "mel"): a clear error unless 0 <= length <= extent.
Expected<std::int32_t, MLError> validLength(const FeatureProvider& input,
                                            std::string_view lengthName, std::int64_t extent,
                                            std::string_view sequenceName, std::string_view unit);

// Makes the sequence output `name` of `shape` and its length output `lengthName` ([1] i32), and
// runs compute(std::span<float> dense output) -> valid steps into them. A failure the network
// throws (inconsistent sizes) becomes an invalidInput error.
template <typename Compute>
Expected<void, MLError>
computeSequence(Model::Outputs& outputs, std::string_view name, std::vector<std::int64_t> shape,
                std::string_view lengthName, std::vector<float>& workspace, Compute&& compute) {
    auto sequence = outputs.make(name, std::move(shape));
    auto length = outputs.make(lengthName, {1});
    for (const auto* made : {&sequence, &length}) {
        if (!*made) {
            return Unexpected{made->error()};
        }
    }
    try {
        const auto target = denseTarget(**sequence, workspace);
        const std::int32_t valid = compute(target);
        commitDense(**sequence, target);
        (*length)->setValue(0, valid);
    } catch (const std::exception& failure) {
        return Unexpected{MLError{MLError::Kind::invalidInput, failure.what()}};
    }
    return {};
}

} // namespace quillo::ml
