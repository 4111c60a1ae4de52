/*
 * Lists, by NeMo state-dictionary name and shape, every tensor the Parakeet TDT networks read for
 * a given ParakeetConfig. TensorList tags each added tensor with the network set by its last call
 * to `to`, so parakeetTensors switches networks in order: preprocessor, encoder, decoder, joint.
 * addSubsampling and addConformerLayer derive the encoder's names and shapes from the
 * hyperparameters.
 */
#include "ml/Checkpoint/ParakeetTensors.hpp"

namespace quillo::ml {

namespace {

using Shape = std::vector<std::int64_t>;

class TensorList {
public:
    explicit TensorList(NetworkKind network) : network_(network) {}
    void add(std::string name, Shape shape) {
        tensors_.push_back({std::move(name), std::move(shape), network_});
    }
    void to(NetworkKind network) { network_ = network; }
    std::vector<ParakeetTensor> take() { return std::move(tensors_); }

private:
    NetworkKind network_;
    std::vector<ParakeetTensor> tensors_;
};

void addSubsampling(TensorList& list, const ParakeetConfig& c) {
    const std::string prefix = "encoder.pre_encode.";
    const std::int64_t channels = c.subsamplingChannels;
    // Each stage is a stride-2 3x3 convolution with padding 1: frequency bins halve, rounding up.
    std::int64_t bins = c.melBands;
    int index = 0;
    // Runs one stage per halving, so factor 8 runs three stages. The first is a full convolution
    // over one input channel at conv.0; each later stage is a depthwise conv at `index` and a
    // pointwise conv at `index + 1`. Factor 8 thus gives conv.0, conv.2, conv.3, conv.5 and
    // conv.6.
    for (int factor = c.subsamplingFactor; factor > 1; factor /= 2) {
        if (index == 0) {
            list.add(prefix + "conv.0.weight", {channels, 1, 3, 3});
            list.add(prefix + "conv.0.bias", {channels});
            index = 2;
        } else {
            const auto depthwise = prefix + "conv." + std::to_string(index) + ".";
            const auto pointwise = prefix + "conv." + std::to_string(index + 1) + ".";
            list.add(depthwise + "weight", {channels, 1, 3, 3});
            list.add(depthwise + "bias", {channels});
            list.add(pointwise + "weight", {channels, channels, 1, 1});
            list.add(pointwise + "bias", {channels});
            index += 3;
        }
        // 80 mel bands become 40, 20 and then 10 over three stages; an odd count rounds up, so 65
        // gives 33.
        bins = (bins + 1) / 2;
    }
    // The output layer takes every channel of every remaining bin: 256 channels over 10 bins give
    // 2560 inputs.
    list.add(prefix + "out.weight", {c.modelDim, channels * bins});
    list.add(prefix + "out.bias", {c.modelDim});
}

void addConformerLayer(TensorList& list, const ParakeetConfig& c, int layer) {
    const std::string p = "encoder.layers." + std::to_string(layer) + ".";
    const std::int64_t d = c.modelDim;
    const std::int64_t ff = c.feedForwardDim;
    // Adds a weight and, when useBias is set, a bias as long as the weight's first dimension. The
    // layer norms above keep their biases regardless.
    const auto linear = [&](const std::string& name, Shape shape) {
        const auto rows = shape[0];
        list.add(p + name + ".weight", std::move(shape));
        if (c.useBias) {
            list.add(p + name + ".bias", {rows});
        }
    };
    for (const char* norm :
         {"norm_feed_forward1", "norm_self_att", "norm_conv", "norm_feed_forward2", "norm_out"}) {
        list.add(p + norm + ".weight", {d});
        list.add(p + norm + ".bias", {d});
    }
    for (const char* block : {"feed_forward1", "feed_forward2"}) {
        linear(std::string(block) + ".linear1", {ff, d});
        linear(std::string(block) + ".linear2", {d, ff});
    }
    for (const char* projection : {"linear_q", "linear_k", "linear_v", "linear_out"}) {
        linear(std::string("self_attn.") + projection, {d, d});
    }
    // linear_pos has a weight only, whatever useBias says. The two positional biases split d_model
    // across heads: 512 with 8 heads gives {8, 64}.
    list.add(p + "self_attn.linear_pos.weight", {d, d});
    list.add(p + "self_attn.pos_bias_u", {c.heads, d / c.heads});
    list.add(p + "self_attn.pos_bias_v", {c.heads, d / c.heads});
    // The first pointwise convolution has 2 * d_model output channels; the second maps d_model
    // back to d_model.
    linear("conv.pointwise_conv1", {2 * d, d, 1});
    linear("conv.depthwise_conv", {d, 1, c.convKernelSize});
    for (const char* statistic : {"weight", "bias", "running_mean", "running_var"}) {
        list.add(p + "conv.batch_norm." + statistic, {d});
    }
    linear("conv.pointwise_conv2", {d, d, 1});
}

} // namespace

std::vector<ParakeetTensor> parakeetTensors(const ParakeetConfig& c, int jointOutputIndex) {
    TensorList list(NetworkKind::Preprocessor);
    list.add("preprocessor.featurizer.window", {c.windowLength});
    // The filter bank spans the fftSize / 2 + 1 bins of a real FFT: an FFT size of 512 gives 257.
    list.add("preprocessor.featurizer.fb", {1, c.melBands, c.fftSize / 2 + 1});

    list.to(NetworkKind::Encoder);
    addSubsampling(list, c);
    for (int layer = 0; layer < c.layers; ++layer) {
        addConformerLayer(list, c, layer);
    }

    list.to(NetworkKind::Decoder);
    const std::int64_t hidden = c.predHidden;
    // The embedding has one row beyond the vocabulary.
    list.add("decoder.prediction.embed.weight", {c.vocabularySize + 1, hidden});
    for (int layer = 0; layer < c.predLayers; ++layer) {
        const auto suffix = "_l" + std::to_string(layer);
        const std::string lstm = "decoder.prediction.dec_rnn.lstm.";
        // Every LSTM layer, the first included, takes hidden-wide input, so every input weight is
        // {4 * hidden, hidden}.
        list.add(lstm + "weight_ih" + suffix, {4 * hidden, hidden});
        list.add(lstm + "weight_hh" + suffix, {4 * hidden, hidden});
        list.add(lstm + "bias_ih" + suffix, {4 * hidden});
        list.add(lstm + "bias_hh" + suffix, {4 * hidden});
    }

    list.to(NetworkKind::JointDecision);
    list.add("joint.enc.weight", {c.jointHidden, c.modelDim});
    list.add("joint.enc.bias", {c.jointHidden});
    list.add("joint.pred.weight", {c.jointHidden, hidden});
    list.add("joint.pred.bias", {c.jointHidden});
    // The output layer's name follows jointOutputIndex: index 2 gives joint.joint_net.2.weight.
    const auto output = "joint.joint_net." + std::to_string(jointOutputIndex) + ".";
    list.add(output + "weight", {c.jointWidth(), c.jointHidden});
    list.add(output + "bias", {c.jointWidth()});
    return list.take();
}

} // namespace quillo::ml
