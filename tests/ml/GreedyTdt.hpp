#pragma once

// A plain greedy TDT loop over the typed networks, as NeMo decodes batch 1: at frame t take the
// best token and duration; a blank moves on by its duration (at least 1); a token is emitted at
// t, fed to the prediction network and moves on by its duration (0 allowed), with a forced step
// after maxSymbolsPerStep tokens at one frame.

#include "ml/Parakeet/JointNetwork.hpp"
#include "ml/Parakeet/ParakeetNetworks.hpp"
#include "ml/Parakeet/PredictionNetwork.hpp"
#include "ml/ParakeetConfig.hpp"

#include <algorithm>
#include <vector>

namespace quillo::ml::test {

struct GreedyResult {
    std::vector<std::int32_t> tokens, frames, durations;
};

// The loop itself: decide(t, predictionOutput) gives the joint's pick at frame t; feed(token)
// steps the prediction network, whose output `output` holds.
template <typename Decide, typename Feed>
GreedyResult greedyLoop(const ParakeetConfig& config, std::int32_t length,
                        const std::vector<float>& output, Decide&& decide, Feed&& feed) {
    feed(config.blankId());
    GreedyResult result;
    std::int32_t symbolsHere = 0;
    for (std::int32_t t = 0; t < length;) {
        const auto decision = decide(t, output);
        const auto duration = config.durations.at(static_cast<std::size_t>(decision.durationIndex));
        if (decision.token == config.blankId()) {
            t += std::max(duration, 1);
            symbolsHere = 0;
            continue;
        }
        result.tokens.push_back(decision.token);
        result.frames.push_back(t);
        result.durations.push_back(duration);
        feed(decision.token);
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

// `encoder` is [modelDim, frames] row-major; decoding stops at `length` frames.
inline GreedyResult greedyDecode(PredictionNetwork& prediction, JointNetwork& joint,
                                 const ParakeetConfig& config, std::span<const float> encoder,
                                 std::int64_t frames, std::int32_t length) {
    const auto state = static_cast<std::size_t>(prediction.layerCount() * prediction.hiddenSize());
    std::vector<float> h(state), c(state),
        output(static_cast<std::size_t>(prediction.hiddenSize()));
    const auto width = static_cast<std::size_t>(config.modelDim);
    std::vector<float> frame(width);
    return greedyLoop(
        config, length, output,
        [&](std::int32_t t, const std::vector<float>& decoderOutput) {
            for (std::size_t i = 0; i < width; ++i) {
                frame[i] =
                    encoder[i * static_cast<std::size_t>(frames) + static_cast<std::size_t>(t)];
            }
            return joint.decide(frame, decoderOutput);
        },
        [&](std::int32_t token) { prediction.step(token, h, c, h, c, output); });
}

// The same through the networks' seam, over an encoded window.
inline GreedyResult greedyDecode(ParakeetNetworks& networks, const ParakeetConfig& config,
                                 const EncodedWindow& encoded) {
    const auto sizes = networks.sizes();
    const auto state = static_cast<std::size_t>(sizes.predictionLayers * sizes.predictionHidden);
    std::vector<float> h(state), c(state), output(static_cast<std::size_t>(sizes.predictionHidden));
    if (!networks.attend(encoded)) {
        return {};
    }
    return greedyLoop(
        config, encoded.validFrames, output,
        [&](std::int32_t t, const std::vector<float>& decoderOutput) {
            return networks.decide(t, decoderOutput);
        },
        [&](std::int32_t token) { networks.predict(token, h, c, output); });
}

} // namespace quillo::ml::test
