/*
 * Runs the TDT joint: each decision projects an encoder frame and a decoder output, adds them,
 * applies ReLU and the output layer, then picks the best token and duration. Single-frame
 * decisions go through decide, which caches the last frame's projection and the last decoder
 * output's projection. A window path projects many frames in one oneDNN matrix product into
 * projectedFrames_, after which decideAt reads a row. Both paths share projectDecoder and
 * decideFrom, and create sizes every workspace once.
 */
#include "ml/Parakeet/JointNetwork.hpp"

#include "ml/Kernels/DnnlSupport.hpp"
#include "ml/Kernels/MatrixVector.hpp"
#include "ml/Weights/WeightTensor.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

namespace quillo::ml {
namespace {

// First index of the largest value, as torch.argmax picks it.
std::int32_t argmax(std::span<const float> values) noexcept {
    std::size_t best = 0;
    for (std::size_t i = 1; i < values.size(); ++i) {
        // Strict comparison keeps the earlier index on ties: {1, 3, 3} gives 1, and an empty span
        // gives 0.
        if (values[i] > values[best]) {
            best = i;
        }
    }
    return static_cast<std::int32_t>(best);
}

bool sameValues(std::span<const float> a, const std::vector<float>& b) noexcept {
    // Comparison is bytewise over b's length, so +0.0 and -0.0 count as different; a false
    // difference only costs one recomputed projection.
    return std::memcmp(a.data(), b.data(), b.size() * sizeof(float)) == 0;
}

} // namespace

Expected<JointNetwork, MLError> JointNetwork::create(const WeightSource& weights, int threads) {
    const auto& config = weights.config();
    // Nonpositive sizes or an empty duration list fail here, before anything is allocated.
    if (config.modelDim <= 0 || config.predHidden <= 0 || config.jointHidden <= 0 ||
        config.vocabularySize <= 0 || config.durations.empty()) {
        return Unexpected{MLError{MLError::Kind::invalidModel,
                                  "The joint's sizes in the model header are invalid"}};
    }
    JointNetwork net;
    // Thread counts below 1 are raised to 1.
    net.threads_ = std::max(threads, 1);
    net.team_ = std::make_unique<ThreadTeam>(net.threads_);
    net.dnnl_ = std::make_shared<DnnlContext>();
    net.encoderSize_ = config.modelDim;
    net.decoderSize_ = config.predHidden;
    net.jointSize_ = config.jointHidden;
    // The extra token is the blank: a vocabulary of 1024 with 5 durations gives 1025 tokens and a
    // logits width of 1030.
    net.tokenCount_ = config.vocabularySize + 1;
    net.durationCount_ = static_cast<std::int32_t>(config.durations.size());
    const std::int64_t joint = net.jointSize_;
    const std::int64_t width = net.tokenCount_ + net.durationCount_;
    // The output layer sits after ReLU and, when the model was trained with it, dropout.
    const bool withDropout = weights.find("joint.joint_net.2.weight").has_value();
    const std::string output = withDropout ? "joint.joint_net.2." : "joint.joint_net.1.";

    // Each weight in the checkpoint's order, so that the first one wrong is the one named.
    std::optional<MLError> failed;
    // Each load call still runs because arguments are evaluated before take, but after the first
    // failure the results are dropped and only that first error is kept.
    auto take = [&failed](auto& target, auto loaded) {
        if (failed) {
            return;
        }
        if (!loaded) {
            failed = loaded.error();
            return;
        }
        target = std::move(*loaded);
    };
    // The encoder layer is plain float data because both matrixVector and the oneDNN window
    // product read it directly as fp32.
    take(net.encoderWeight_,
         FloatWeights::load(weights, "joint.enc.weight", {joint, net.encoderSize_}));
    take(net.encoderBias_, FloatWeights::load(weights, "joint.enc.bias", {joint}));
    take(net.decoderWeight_,
         MatrixWeights::load(weights, "joint.pred.weight", {joint, net.decoderSize_}));
    take(net.decoderBias_, FloatWeights::load(weights, "joint.pred.bias", {joint}));
    take(net.outputWeight_, MatrixWeights::load(weights, output + "weight", {width, joint}));
    take(net.outputBias_, FloatWeights::load(weights, output + "bias", {width}));
    if (failed) {
        return Unexpected{*failed};
    }
    // Every workspace is sized here, so decisions never resize or allocate.
    net.lastEncoderFrame_.resize(static_cast<std::size_t>(net.encoderSize_));
    net.lastDecoderOutput_.resize(static_cast<std::size_t>(net.decoderSize_));
    net.encoderProjection_.resize(static_cast<std::size_t>(joint));
    net.decoderProjection_.resize(static_cast<std::size_t>(joint));
    net.hidden_.resize(static_cast<std::size_t>(joint));
    net.logits_.resize(static_cast<std::size_t>(width));
    return net;
}

void JointNetwork::projectDecoder(std::span<const float> decoderOutput) {
    // Projects again only on the first call or when the output differs from the cached copy, then
    // stores the new copy.
    if (!decoderCached_ || !sameValues(decoderOutput, lastDecoderOutput_)) {
        decoderWeight_.multiply(*team_, decoderOutput.data(), decoderBias_.data(),
                                decoderProjection_.data());
        std::copy_n(decoderOutput.begin(), lastDecoderOutput_.size(), lastDecoderOutput_.begin());
        decoderCached_ = true;
    }
}

JointNetwork::Decision JointNetwork::decide(std::span<const float> encoderFrame,
                                            std::span<const float> decoderOutput) {
    if (!encoderCached_ || !sameValues(encoderFrame, lastEncoderFrame_)) {
        // A single frame is multiplied directly; the cached copy is updated only after the product
        // has been written.
        matrixVector(*team_, encoderWeight_.data(), static_cast<std::size_t>(jointSize_),
                     lastEncoderFrame_.size(), encoderFrame.data(), encoderBias_.data(),
                     encoderProjection_.data());
        std::copy_n(encoderFrame.begin(), lastEncoderFrame_.size(), lastEncoderFrame_.begin());
        encoderCached_ = true;
    }
    projectDecoder(decoderOutput);
    return decideFrom(encoderProjection_.data());
}

Expected<void, MLError> JointNetwork::projectEncoderFrames(const float* frames, std::int64_t count,
                                                           std::int64_t timeStride,
                                                           std::int64_t hiddenStride) {
    // A count of zero is accepted even with a null pointer and leaves an empty projection.
    if (count < 0 || (count > 0 && frames == nullptr)) {
        return Unexpected{
            MLError{MLError::Kind::invalidInput, "No encoder frames to project for the joint"}};
    }
    const std::int64_t encoder = encoderSize_;
    const std::int64_t joint = jointSize_;
    // The count is reset first, so a failed product leaves no frames marked usable for decideAt.
    projectedCount_ = 0;
    projectedFrames_.resize(static_cast<std::size_t>(count * joint));
    if (count == 0) {
        return {};
    }
    const float* source = frames;
    // Positive strides, such as a [encoder, frames] layout with timeStride 1 and hiddenStride
    // count, are passed straight to oneDNN without a copy.
    if (timeStride <= 0 || hiddenStride <= 0) {
        // oneDNN takes positive strides only: gather such a layout into rows first.
        gathered_.resize(static_cast<std::size_t>(count * encoder));
        for (std::int64_t t = 0; t < count; ++t) {
            for (std::int64_t i = 0; i < encoder; ++i) {
                gathered_[static_cast<std::size_t>(t * encoder + i)] =
                    frames[t * timeStride + i * hiddenStride];
            }
        }
        source = gathered_.data();
        timeStride = encoder;
        hiddenStride = 1;
    }
    try {
        using dnnl::memory;
        const auto f32 = memory::data_type::f32;
        // Explicit strides let the same descriptor read either frame-major or channel-major input.
        const memory::desc input({count, encoder}, f32, memory::dims{timeStride, hiddenStride});
        // joint.enc.weight is [joint, encoder] row-major: read as its transpose in place.
        const memory::desc weight({encoder, joint}, f32, memory::dims{1, encoder});
        // A [1, joint] bias is broadcast over every frame row.
        const memory::desc bias({1, joint}, f32, memory::format_tag::ab);
        const memory::desc output({count, joint}, f32, memory::format_tag::ab);
        // The primitive is created per window length; oneDNN's own cache makes a repeat free.
        const dnnl::matmul::primitive_desc product(dnnl::matmul::desc(input, weight, bias, output),
                                                   dnnl_->engine);
        auto& engine = dnnl_->engine;
        // Sets the OpenMP thread count on the calling thread before oneDNN runs the product.
        omp_set_num_threads(threads_);
        dnnl::matmul(product).execute(
            dnnl_->stream,
            {{DNNL_ARG_SRC, memory(input, engine, const_cast<float*>(source))},
             {DNNL_ARG_WEIGHTS, memory(weight, engine, const_cast<float*>(encoderWeight_.data()))},
             {DNNL_ARG_BIAS, memory(bias, engine, const_cast<float*>(encoderBias_.data()))},
             {DNNL_ARG_DST, memory(output, engine, projectedFrames_.data())}});
        // Waiting on the stream ensures projectedFrames_ is complete before the count is set and
        // the call returns.
        dnnl_->stream.wait();
    } catch (const dnnl::error& error) {
        return Unexpected{
            MLError{MLError::Kind::invalidShape,
                    std::string("The joint's encoder projection failed: ") + error.what()}};
    }
    projectedCount_ = count;
    return {};
}

JointNetwork::Decision JointNetwork::decideAt(std::int64_t frame,
                                              std::span<const float> decoderOutput) {
    projectDecoder(decoderOutput);
    // Row frame of the row-major [frames, joint] window, for example frame 3 with joint 640 starts
    // at offset 1920.
    return decideFrom(projectedFrames_.data() + frame * jointSize_);
}

JointNetwork::Decision JointNetwork::decideFrom(const float* encoderProjection) {
    // The decoder projection is the one projectDecoder just left, so the decoder must be projected
    // first.
    for (std::size_t i = 0; i < hidden_.size(); ++i) {
        hidden_[i] = std::max(encoderProjection[i] + decoderProjection_[i], 0.0f);
    }
    // One product yields both the token and the duration logits; the durations are the last
    // durationCount_ values.
    outputWeight_.multiply(*team_, hidden_.data(), outputBias_.data(), logits_.data());
    const auto tokens = lastTokenLogits();
    const auto durations =
        std::span<const float>(logits_).last(static_cast<std::size_t>(durationCount_));
    Decision decision;
    decision.token = argmax(tokens);
    // softmax(best) = 1 / sum(exp(l - best)): the largest term is 1, so nothing overflows.
    const float best = tokens[static_cast<std::size_t>(decision.token)];
    // Summing in double keeps the total accurate over a large vocabulary.
    double total = 0.0;
    for (float logit : tokens) {
        total += std::exp(static_cast<double>(logit - best));
    }
    // For token logits {2, 0}: total is 1 + e^-2 ≈ 1.135, giving a probability of about 0.881.
    decision.probability = static_cast<float>(1.0 / total);
    // Only the index is returned; mapping it to a frame count is left to the caller.
    decision.durationIndex = argmax(durations);
    return decision;
}

} // namespace quillo::ml
