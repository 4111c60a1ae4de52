/*
 * Assembles and runs the four Parakeet networks. open() maps each NetworkKind to a folder, opens
 * each one as a compiled model and rejects a folder holding a different kind. build() creates the
 * prediction and joint networks, the mel front end and the encoder, and checks that their widths
 * agree before handing them to the constructor. The run-time methods forward to those networks and
 * turn exceptions into MLError values. decide() only sees the frames that attend() last projected.
 */
#include "ml/Parakeet/ParakeetModel.hpp"

#include "ml/Compiled/CompiledModel.hpp"
#include "ml/Compiled/NetworkKind.hpp"

#include <exception>
#include <string>
#include <thread>
#include <utility>

namespace quillo::ml {

namespace {

// A positive count is used as given; zero or negative means every core, and hardware_concurrency
// may report 0 when it cannot tell, which falls back to one thread.
int effectiveThreads(int threads) {
    if (threads > 0) {
        return threads;
    }
    const auto cores = static_cast<int>(std::thread::hardware_concurrency());
    return cores > 0 ? cores : 1;
}

// The network as messages name it: its folder's name in a set.
std::string kindName(NetworkKind kind) {
    return std::string(modelFolderName(kind));
}

Expected<std::shared_ptr<const CompiledModel>, MLError>
openNetwork(const std::filesystem::path& folder, NetworkKind kind) {
    // Open failures and a kind mismatch both become invalidModel, so the caller sees one error
    // kind for any unusable folder.
    auto opened = CompiledModel::open(folder);
    if (!opened) {
        return Unexpected{MLError{MLError::Kind::invalidModel, opened.error().description}};
    }
    if (opened->kind() != kind) {
        return Unexpected{
            MLError{MLError::Kind::invalidModel, "Model folder " + folder.string() + " holds the " +
                                                     kindName(opened->kind()) +
                                                     " network, not the " + kindName(kind)}};
    }
    // The opened model is moved into shared ownership so build() can keep the preprocessor and
    // encoder sources alive inside the model.
    return std::make_shared<const CompiledModel>(std::move(*opened));
}

Unexpected<MLError> invalidInput(const std::exception& failure) {
    return Unexpected{MLError{MLError::Kind::invalidInput, failure.what()}};
}

} // namespace

ParakeetModel::ParakeetModel(std::shared_ptr<const WeightSource> preprocessorWeights,
                             std::shared_ptr<const WeightSource> encoderWeights,
                             MelFrontEnd frontEnd, ConformerEncoder encoder,
                             PredictionNetwork prediction, JointNetwork joint)
    : preprocessorWeights_(std::move(preprocessorWeights)),
      encoderWeights_(std::move(encoderWeights)), frontEnd_(std::move(frontEnd)),
      encoder_(std::move(encoder)), prediction_(std::move(prediction)), joint_(std::move(joint)) {}

ParakeetModel::~ParakeetModel() = default;

Expected<std::unique_ptr<ParakeetModel>, MLError>
ParakeetModel::open(const std::filesystem::path& setFolder, int threads) {
    NetworkFolders folders;
    for (const auto kind : allNetworkKinds) {
        // The folder index equals the kind's numeric value, the order in which open(folders) reads
        // them.
        folders[static_cast<std::size_t>(kind)] = setFolder / modelFolderName(kind);
    }
    return open(folders, threads);
}

Expected<std::unique_ptr<ParakeetModel>, MLError> ParakeetModel::open(const NetworkFolders& folders,
                                                                      int threads) {
    // Indexed by NetworkKind value; the first folder that fails stops the loop, and its error is
    // returned unchanged.
    std::shared_ptr<const CompiledModel> networks[4];
    for (const auto kind : allNetworkKinds) {
        auto opened = openNetwork(folders[static_cast<std::size_t>(kind)], kind);
        if (!opened) {
            return Unexpected{opened.error()};
        }
        networks[static_cast<std::size_t>(kind)] = std::move(*opened);
    }
    // decoder and joint are passed by reference, and this array drops its references to them when
    // open() returns, while the preprocessor and encoder pointers are copied into build().
    const auto& decoder = *networks[static_cast<std::size_t>(NetworkKind::Decoder)];
    const auto& joint = *networks[static_cast<std::size_t>(NetworkKind::JointDecision)];
    return build(networks[static_cast<std::size_t>(NetworkKind::Preprocessor)],
                 networks[static_cast<std::size_t>(NetworkKind::Encoder)], decoder, joint, threads);
}

Expected<std::unique_ptr<ParakeetModel>, MLError>
ParakeetModel::build(std::shared_ptr<const WeightSource> preprocessor,
                     std::shared_ptr<const WeightSource> encoder, const WeightSource& decoder,
                     const WeightSource& joint, int threads) {
    // The thread count is resolved once, and every network gets the same number.
    const int computeThreads = effectiveThreads(threads);
    auto prediction = PredictionNetwork::create(decoder, computeThreads);
    if (!prediction) {
        return Unexpected{prediction.error()};
    }
    auto jointNetwork = JointNetwork::create(joint, computeThreads);
    if (!jointNetwork) {
        return Unexpected{jointNetwork.error()};
    }
    // The prediction output feeds the joint, so their widths must match, and the prediction
    // network may not embed more tokens than the joint scores.
    if (prediction->hiddenSize() != jointNetwork->decoderSize() ||
        prediction->tokenCount() > jointNetwork->tokenCount()) {
        return Unexpected{MLError{MLError::Kind::invalidModel,
                                  "The prediction network (" +
                                      std::to_string(prediction->hiddenSize()) +
                                      " wide) does not fit the joint network (" +
                                      std::to_string(jointNetwork->decoderSize()) + " wide)"}};
    }
    // MelFrontEnd and ConformerEncoder report bad weights by throwing, unlike the
    // Expected-returning creators above, so they are built inside try, and any exception becomes
    // invalidModel.
    try {
        MelFrontEnd frontEnd(*preprocessor);
        ConformerEncoder conformer(*encoder, computeThreads);
        // Encoder frames go straight into the joint's encoder projection, so the model width must
        // equal the joint's encoder size.
        if (conformer.modelDim() != jointNetwork->encoderSize()) {
            return Unexpected{MLError{MLError::Kind::invalidModel,
                                      "The encoder (" + std::to_string(conformer.modelDim()) +
                                          " wide) does not fit the joint network (" +
                                          std::to_string(jointNetwork->encoderSize()) + " wide)"}};
        }
        return std::make_unique<ParakeetModel>(std::move(preprocessor), std::move(encoder),
                                               std::move(frontEnd), std::move(conformer),
                                               std::move(*prediction), std::move(*jointNetwork));
    } catch (const std::exception& failure) {
        return Unexpected{MLError{MLError::Kind::invalidModel, failure.what()}};
    }
}

ParakeetNetworks::Sizes ParakeetModel::sizes() const {
    // The values fill Sizes in its declared field order.
    return {frontEnd_.melBands(),     encoder_.modelDim(), prediction_.layerCount(),
            prediction_.hiddenSize(), joint_.tokenCount(), joint_.durationCount()};
}

Expected<void, MLError> ParakeetModel::features(std::span<const float> audio,
                                                std::int32_t validSamples, MelFeatures& out) {
    // Checked here as well as in compute() so a bad length comes back as invalidInput with this
    // message before any output is resized.
    if (validSamples < 0 || static_cast<std::size_t>(validSamples) > audio.size()) {
        return Unexpected{MLError{MLError::Kind::invalidInput,
                                  "The valid length " + std::to_string(validSamples) +
                                      " is outside the audio's " + std::to_string(audio.size()) +
                                      " samples"}};
    }
    try {
        out.frames = frontEnd_.frameCount(static_cast<std::int32_t>(audio.size()));
        // The buffer is sized to exactly melBands by frames, which compute() requires of its
        // output span at the least.
        out.values.resize(static_cast<std::size_t>(frontEnd_.melBands()) *
                          static_cast<std::size_t>(out.frames));
        out.validFrames = frontEnd_.compute(audio, validSamples, out.values);
    } catch (const std::exception& failure) {
        return invalidInput(failure);
    }
    return {};
}

Expected<void, MLError> ParakeetModel::encode(const MelFeatures& features, EncodedWindow& out) {
    try {
        out.dim = encoder_.modelDim();
        out.frames = encoder_.outputFrames(features.frames);
        out.values.resize(static_cast<std::size_t>(out.dim) * static_cast<std::size_t>(out.frames));
        // stop_ is whatever setInterruption last stored; null lets encoding run to its end.
        out.validFrames = encoder_.encode(features.values, features.frames, features.validFrames,
                                          out.values, stop_);
    } catch (const EncodeInterrupted& interrupted) {
        return Unexpected{MLError{MLError::Kind::interrupted, interrupted.what()}};
    } catch (const std::exception& failure) {
        return invalidInput(failure);
    }
    return {};
}

void ParakeetModel::predict(std::int32_t token, std::span<float> h, std::span<float> c,
                            std::span<float> output) {
    // h and c are passed as both the input and the output state; step() copies all of them into
    // its own buffers before writing, so the in-place update reads the previous state.
    prediction_.step(token, h, c, h, c, output);
}

Expected<void, MLError> ParakeetModel::attend(const EncodedWindow& window) {
    // A width mismatch is reported here rather than letting the joint read values with the wrong
    // stride.
    if (window.dim != joint_.encoderSize()) {
        return Unexpected{
            MLError{MLError::Kind::invalidInput, "Encoder frames of " + std::to_string(window.dim) +
                                                     " values do not fit the joint network's " +
                                                     std::to_string(joint_.encoderSize())}};
    }
    // Only validFrames frames are projected; the strides describe the [dim, frames] layout, time
    // stride 1 and hidden stride frames.
    return joint_.projectEncoderFrames(window.values.data(), window.validFrames,
                                       window.timeStride(), window.hiddenStride());
}

JointDecision ParakeetModel::decide(std::int64_t frame, std::span<const float> predictorOutput) {
    const auto decided = joint_.decideAt(frame, predictorOutput);
    // Copies the joint's pick field by field into the interface's JointDecision.
    return {decided.token, decided.probability, decided.durationIndex};
}

} // namespace quillo::ml
