#include "speech/ASR/TDT/TdtDecoderState.hpp"

#include <array>

namespace quillo::speech {

Expected<TdtDecoderState, ANEOptimizerError> TdtDecoderState::make(std::int64_t layers,
                                                                   std::int64_t hiddenSize) {
    const std::array<std::int64_t, 3> shape{layers, 1, hiddenSize};
    auto hidden = ANEOptimizer::createANEAlignedArray(shape, ml::DataType::Float32);
    if (!hidden) {
        return Unexpected{hidden.error()};
    }
    auto cell = ANEOptimizer::createANEAlignedArray(shape, ml::DataType::Float32);
    if (!cell) {
        return Unexpected{cell.error()};
    }
    TdtDecoderState state;
    state.hiddenState = std::move(*hidden);
    state.cellState = std::move(*cell);
    state.reset();
    return state;
}

void TdtDecoderState::reset() {
    hiddenState->setZero();
    cellState->setZero();
    lastToken.reset();
    predictorOutput.reset();
    timeJump.reset();
    boostingState = 0;
}

void TdtDecoderState::update(const ml::FeatureProvider& decoderOutput) {
    if (auto h = decoderOutput.featureValue("h_out")) {
        hiddenState = std::move(h);
    }
    if (auto c = decoderOutput.featureValue("c_out")) {
        cellState = std::move(c);
    }
}

} // namespace quillo::speech
