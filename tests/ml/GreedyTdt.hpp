#pragma once

// A plain greedy TDT loop over models through the Model API, as NeMo decodes batch 1: at frame
// t take the best token and duration; a blank moves on by its duration (at least 1); a token is
// emitted at t, fed to the decoder and moves on by its duration (0 allowed), with a forced step
// after maxSymbolsPerStep tokens at one frame.

#include "ml/DictionaryFeatureProvider.hpp"
#include "ml/Model.hpp"
#include "ml/ParakeetConfig.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace quillo::ml::test {

struct GreedyResult {
    std::vector<std::int32_t> tokens, frames, durations;
};

inline MultiArrayRef filledArray(std::vector<std::int64_t> shape, DataType type, double value) {
    auto array = MultiArray::create(std::move(shape), type).value();
    for (std::int64_t i = 0; i < array->count(); ++i) {
        array->setValue(i, value);
    }
    return array;
}

// `encoder` is [modelDim, frames] row-major; decoding stops at `length` frames.
inline GreedyResult greedyDecode(Model& decoder, Model& joint, const ParakeetConfig& config,
                                 std::span<const float> encoder, std::int64_t frames,
                                 std::int32_t length) {
    auto h = filledArray({config.predLayers, 1, config.predHidden}, DataType::Float32, 0);
    auto c = filledArray({config.predLayers, 1, config.predHidden}, DataType::Float32, 0);
    auto target = filledArray({1, 1}, DataType::Int32, config.blankId());
    DictionaryFeatureProvider decoderInput({{"targets", target},
                                            {"target_length", filledArray({1}, DataType::Int32, 1)},
                                            {"h_in", h},
                                            {"c_in", c}});
    PredictionOptions decoderOptions;
    decoderOptions.outputBackings = {{"h_out", h}, {"c_out", c}};
    auto feed = [&] {
        auto output = decoder.predict(decoderInput, decoderOptions);
        if (!output) {
            throw std::runtime_error(output.error().description);
        }
        return (*output)->featureValue("decoder");
    };

    // The engine's encoder step: rows padded to 16 elements.
    const auto width = static_cast<std::int64_t>(config.modelDim);
    std::vector<float> stepMemory(static_cast<std::size_t>(width * 16));
    auto encoderStep = MultiArray::wrap(stepMemory.data(), {1, width, 1}, DataType::Float32,
                                        {16 * width, 16, 1}, {})
                           .value();
    PredictionOptions jointOptions;
    jointOptions.outputBackings = {{"token_id", filledArray({1, 1, 1}, DataType::Int32, 0)},
                                   {"token_prob", filledArray({1, 1, 1}, DataType::Float32, 0)},
                                   {"duration", filledArray({1, 1, 1}, DataType::Int32, 0)}};

    GreedyResult result;
    DictionaryFeatureProvider jointInput({{"encoder_step", encoderStep}, {"decoder_step", feed()}});
    std::vector<float> frame(static_cast<std::size_t>(width));
    std::int32_t symbolsHere = 0;
    for (std::int32_t t = 0; t < length;) {
        for (std::size_t i = 0; i < frame.size(); ++i) {
            frame[i] = encoder[i * static_cast<std::size_t>(frames) + static_cast<std::size_t>(t)];
        }
        encoderStep->copyFrom(std::span<const float>(frame));
        auto decision = joint.predict(jointInput, jointOptions);
        if (!decision) {
            throw std::runtime_error(decision.error().description);
        }
        if ((*decision)->featureValue("token_id") != jointOptions.outputBackings["token_id"]) {
            throw std::runtime_error("joint output not written into its backing");
        }
        const auto token =
            static_cast<std::int32_t>(jointOptions.outputBackings["token_id"]->valueAt(0));
        const auto duration = config.durations.at(
            static_cast<std::size_t>(jointOptions.outputBackings["duration"]->valueAt(0)));
        if (token == config.blankId()) {
            t += std::max(duration, 1);
            symbolsHere = 0;
            continue;
        }
        result.tokens.push_back(token);
        result.frames.push_back(t);
        result.durations.push_back(duration);
        target->setValue(0, token);
        jointInput.set("decoder_step", feed());
        if (duration > 0) {
            t += duration;
            symbolsHere = 0;
        } else if (++symbolsHere >= config.maxSymbolsPerStep) {
            t += 1;
            symbolsHere = 0;
        }
    }
    return result;
}

} // namespace quillo::ml::test
