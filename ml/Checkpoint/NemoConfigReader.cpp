/*
 * Turns the YAML text of a NeMo model configuration into a ParakeetConfig and the tokenizer's
 * archive member, refusing any setting the Parakeet TDT networks cannot run. ConfigReader resolves
 * dotted key paths in the parsed tree and reads typed values with optional fallbacks. Every failed
 * check throws a Refusal naming the key. readFrontEnd, readEncoder and readDecoderAndJoint fill
 * one ParakeetConfig in that order, since the encoder checks its input width against the mel bands
 * the front end stored. readNemoModelConfig catches these throws and returns them as
 * CheckpointError values.
 */
#include "ml/Checkpoint/NemoConfigReader.hpp"

#include <yaml-cpp/yaml.h>

#include <cmath>
#include <limits>
#include <optional>

namespace quillo::ml {

namespace {

// Thrown inside the reader only, and turned into a CheckpointError at its edge.
struct Refusal {
    CheckpointError error;
};

// Every refusal, whatever the key, is reported as WrongArchitecture; only failures of the YAML
// parser itself become MalformedConfig.
[[noreturn]] void refuse(const std::string& key, const std::string& why) {
    throw Refusal{
        {CheckpointError::Kind::WrongArchitecture,
         "model configuration: " + key + " " + why + "; Quillo runs Parakeet TDT models only"}};
}

class ConfigReader {
public:
    explicit ConfigReader(YAML::Node root) : root_(std::move(root)) {}

    // Walks a dotted path such as "encoder.d_model" one map key at a time. A missing key, or a
    // step into a scalar or sequence, gives an Undefined node instead of throwing, so callers test
    // IsDefined.
    YAML::Node node(const std::string& path) const {
        YAML::Node current;
        current.reset(root_); // refer to the tree; assigning a Node would overwrite it
        std::size_t start = 0;
        // Each pass takes the text up to the next dot; the pass whose key has no dot after it ends
        // the walk.
        while (start <= path.size()) {
            const auto dot = path.find('.', start);
            const auto key =
                path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
            if (!current.IsMap()) {
                return YAML::Node(YAML::NodeType::Undefined);
            }
            // Looking the key up through a const reference uses yaml-cpp's const operator[], which
            // only looks up and does not add the key to the tree.
            const YAML::Node& constCurrent = current;
            YAML::Node child = constCurrent[key];
            if (!child.IsDefined()) {
                return YAML::Node(YAML::NodeType::Undefined);
            }
            current.reset(child);
            if (dot == std::string::npos) {
                break;
            }
            start = dot + 1;
        }
        return current;
    }

    // A key set to null counts as absent here, as it does in get.
    bool has(const std::string& path) const {
        const auto found = node(path);
        return found.IsDefined() && !found.IsNull();
    }

    template <typename T>
    T get(const std::string& path, std::optional<T> fallback = std::nullopt) const {
        // A missing or null value takes the fallback when one is given and otherwise refuses. A
        // value that does not convert to T refuses too, so no conversion error leaves get.
        const auto found = node(path);
        if (!found.IsDefined() || found.IsNull()) {
            if (fallback) {
                return *fallback;
            }
            refuse(path, "is missing");
        }
        try {
            return found.as<T>();
        } catch (const YAML::Exception&) {
            refuse(path, "has an unexpected value");
        }
    }

    // Reads through int64 so that a value too large for int32 is refused before the narrowing
    // cast. Zero and negatives are refused as well, and the default limit 1 << 20 is 1048576.
    std::int32_t positive(const std::string& path,
                          std::optional<std::int32_t> fallback = std::nullopt,
                          std::int32_t limit = 1 << 20) const {
        const auto value = get<std::int64_t>(path, fallback);
        if (value <= 0 || value > limit) {
            refuse(path, "is " + std::to_string(value) + ", outside 1…" + std::to_string(limit));
        }
        return static_cast<std::int32_t>(value);
    }

    // The fallback is compared with `wanted` like any value read, so a fallback that differs from
    // it turns a missing key into a refusal.
    void expectString(const std::string& path, const std::string& wanted,
                      std::optional<std::string> fallback = std::nullopt) const {
        const auto value = get<std::string>(path, fallback);
        if (value != wanted) {
            refuse(path, "is \"" + value + "\", not \"" + wanted + "\"");
        }
    }

    // A missing _target_ counts as the wanted class. "a.b.ConformerEncoder" passes because it ends
    // with ".ConformerEncoder"; "a.b.MyConformerEncoder" does not.
    void expectClass(const std::string& path, const std::string& className) const {
        const auto value = get<std::string>(path + "._target_", std::string(className));
        if (value != className && !value.ends_with("." + className)) {
            refuse(path, "is a " + value + ", not a " + className);
        }
    }

    // Takes the first of the three keys that is present and ignores the later ones. That list must
    // hold 1 to 64 durations, each from 0 to 1000.
    std::vector<std::int32_t> durations() const {
        for (const char* path :
             {"model_defaults.tdt_durations", "decoding.durations", "loss.tdt_kwargs.durations"}) {
            if (!has(path)) {
                continue;
            }
            const auto values = get<std::vector<std::int64_t>>(path);
            if (values.empty() || values.size() > 64) {
                refuse(path, "does not list 1…64 durations");
            }
            std::vector<std::int32_t> durations;
            for (auto value : values) {
                if (value < 0 || value > 1000) {
                    refuse(path, "holds the duration " + std::to_string(value));
                }
                durations.push_back(static_cast<std::int32_t>(value));
            }
            return durations;
        }
        refuse("the TDT durations", "are missing (this is not a token-and-duration transducer)");
    }

private:
    YAML::Node root_;
};

// Converts seconds to samples, rounded to nearest: 0.025 s at 16000 Hz gives 400. The negated
// range test also refuses NaN, for which both comparisons are false.
std::int32_t samples(double seconds, std::int32_t sampleRate, const std::string& path) {
    const double count = std::round(seconds * sampleRate);
    if (!(count >= 1.0 && count <= 1 << 20)) {
        refuse(path, "gives no usable window");
    }
    return static_cast<std::int32_t>(count);
}

void readFrontEnd(const ConfigReader& yaml, ParakeetConfig& config) {
    yaml.expectClass("preprocessor", "AudioToMelSpectrogramPreprocessor");
    config.sampleRate = yaml.positive("preprocessor.sample_rate", 16000, 192000);
    config.melBands = yaml.has("preprocessor.features")
                          ? yaml.positive("preprocessor.features", {}, 1024)
                          : yaml.positive("preprocessor.nfilt", 64, 1024);
    // An explicit sample count takes precedence over seconds; with neither, the 0.02 s and 0.01 s
    // defaults give 320 and 160 samples at 16 kHz.
    config.windowLength = yaml.has("preprocessor.n_window_size")
                              ? yaml.positive("preprocessor.n_window_size")
                              : samples(yaml.get<double>("preprocessor.window_size", 0.02),
                                        config.sampleRate, "preprocessor.window_size");
    config.hopLength = yaml.has("preprocessor.n_window_stride")
                           ? yaml.positive("preprocessor.n_window_stride")
                           : samples(yaml.get<double>("preprocessor.window_stride", 0.01),
                                     config.sampleRate, "preprocessor.window_stride");
    // Without n_fft, the FFT size is the smallest power of two not below the window: a 400-sample
    // window gives 512.
    if (yaml.has("preprocessor.n_fft")) {
        config.fftSize = yaml.positive("preprocessor.n_fft", {}, 1 << 16);
    } else {
        config.fftSize = 1;
        while (config.fftSize < config.windowLength) {
            config.fftSize *= 2;
        }
    }
    // Only an explicit n_fft can fail this check, since the computed size is never below the
    // window.
    if (config.windowLength > config.fftSize) {
        refuse("preprocessor.n_fft", "is shorter than the window");
    }
    // An explicit null turns pre-emphasis off; a missing key means NeMo's default.
    const auto preemph = yaml.node("preprocessor.preemph");
    config.preemphasis = !preemph.IsDefined() ? 0.97f
                         : preemph.IsNull()   ? 0.0f
                                              : yaml.get<float>("preprocessor.preemph");
    // The guard may be a number or the name of a float32 constant.
    const auto guard = yaml.get<std::string>("preprocessor.log_zero_guard_value", std::string());
    // A numeric guard reads back as its text, so anything but "tiny" or "eps" is read again as a
    // float. A missing key leaves logGuard at ParakeetConfig's own value.
    if (guard == "tiny") {
        config.logGuard = std::numeric_limits<float>::min();
    } else if (guard == "eps") {
        config.logGuard = std::numeric_limits<float>::epsilon();
    } else if (!guard.empty()) {
        config.logGuard = yaml.get<float>("preprocessor.log_zero_guard_value");
    }
    // An explicit null switches normalisation off; a missing key means NeMo's default.
    const auto normalizeNode = yaml.node("preprocessor.normalize");
    const auto normalize = !normalizeNode.IsDefined() ? std::string("per_feature")
                           : normalizeNode.IsNull()
                               ? std::string("NA")
                               : yaml.get<std::string>("preprocessor.normalize");
    // NA, None and an explicit null all turn normalisation off; per_feature is the only
    // normalisation accepted.
    if (normalize != "per_feature" && normalize != "NA" && normalize != "None") {
        refuse("preprocessor.normalize", "is \"" + normalize + "\"");
    }
    config.normalizePerFeature = normalize == "per_feature";
    if (yaml.get<bool>("preprocessor.exact_pad", false)) {
        refuse("preprocessor.exact_pad", "is on");
    }
    yaml.expectString("preprocessor.window", "hann", "hann");
    yaml.expectString("preprocessor.log_zero_guard_type", "add", "add");
    if (!yaml.get<bool>("preprocessor.log", true)) {
        refuse("preprocessor.log", "is off");
    }
    if (yaml.get<double>("preprocessor.mag_power", 2.0) != 2.0) {
        refuse("preprocessor.mag_power", "is not 2");
    }
    if (yaml.get<std::int64_t>("preprocessor.frame_splicing", 1) != 1) {
        refuse("preprocessor.frame_splicing", "is not 1");
    }
    // The fallback 16 is not 0, so a configuration without pad_to is refused: it must say 0
    // explicitly.
    if (yaml.get<std::int64_t>("preprocessor.pad_to", 16) != 0) {
        refuse("preprocessor.pad_to", "is not 0");
    }
}

void readEncoder(const ConfigReader& yaml, ParakeetConfig& config) {
    yaml.expectClass("encoder", "ConformerEncoder");
    if (yaml.positive("encoder.feat_in", {}, 1024) != config.melBands) {
        refuse("encoder.feat_in", "differs from the number of mel bands");
    }
    config.layers = yaml.positive("encoder.n_layers", {}, 1024);
    config.modelDim = yaml.positive("encoder.d_model", {}, 1 << 16);
    config.heads = yaml.positive("encoder.n_heads", 4, 1024);
    if (config.modelDim % config.heads != 0) {
        refuse("encoder.n_heads", "does not divide d_model");
    }
    const auto expansion = yaml.positive("encoder.ff_expansion_factor", 4, 64);
    config.feedForwardDim = config.modelDim * expansion;
    // A missing key counts as plain "striding" and is therefore refused; only dw_striding passes.
    yaml.expectString("encoder.subsampling", "dw_striding", "striding");
    config.subsamplingFactor = yaml.positive("encoder.subsampling_factor", 4, 64);
    // A power of two has one set bit, so factor & (factor - 1) is zero: 8 & 7 is 0, while 6 & 5 is
    // 4.
    if (config.subsamplingFactor < 2 ||
        (config.subsamplingFactor & (config.subsamplingFactor - 1)) != 0) {
        refuse("encoder.subsampling_factor", "is not a power of two");
    }
    // -1, whether written or missing, makes the channel count d_model. Any other value goes
    // through positive, which refuses 0 and other negatives.
    const auto channels = yaml.get<std::int64_t>("encoder.subsampling_conv_channels", -1);
    config.subsamplingChannels =
        channels == -1 ? config.modelDim : yaml.positive("encoder.subsampling_conv_channels");
    config.convKernelSize = yaml.positive("encoder.conv_kernel_size", 31, 1023);
    if (config.convKernelSize % 2 == 0) {
        refuse("encoder.conv_kernel_size", "is even");
    }
    config.xscaling = yaml.get<bool>("encoder.xscaling", true);
    config.useBias = yaml.get<bool>("encoder.use_bias", true);
    yaml.expectString("encoder.self_attention_model", "rel_pos", "rel_pos");
    yaml.expectString("encoder.conv_norm_type", "batch_norm", "batch_norm");
    if (yaml.get<bool>("encoder.causal_downsampling", false)) {
        refuse("encoder.causal_downsampling", "is on");
    }
    if (!yaml.get<bool>("encoder.untie_biases", true)) {
        refuse("encoder.untie_biases", "is off");
    }
    if (yaml.has("encoder.att_context_size")) {
        const auto context = yaml.get<std::vector<std::int64_t>>("encoder.att_context_size");
        // Only [-1, -1], unlimited context on both sides, is accepted; a missing key is accepted
        // too.
        if (context != std::vector<std::int64_t>{-1, -1}) {
            refuse("encoder.att_context_size", "limits attention; Quillo runs full attention");
        }
    }
    const auto featOut = yaml.get<std::int64_t>("encoder.feat_out", -1);
    if (featOut != -1 && featOut != config.modelDim) {
        refuse("encoder.feat_out", "adds an output projection");
    }
}

void readDecoderAndJoint(const ConfigReader& yaml, ParakeetConfig& config) {
    yaml.expectClass("decoder", "RNNTDecoder");
    yaml.expectClass("joint", "RNNTJoint");
    if (!yaml.get<bool>("decoder.blank_as_pad", true)) {
        refuse("decoder.blank_as_pad", "is off");
    }
    config.predHidden = yaml.positive("decoder.prednet.pred_hidden", {}, 1 << 16);
    config.predLayers = yaml.positive("decoder.prednet.pred_rnn_layers", 1, 64);
    config.vocabularySize = yaml.positive("decoder.vocab_size", {}, 1 << 20);
    config.jointHidden = yaml.positive("joint.jointnet.joint_hidden", {}, 1 << 16);
    yaml.expectString("joint.jointnet.activation", "relu", "relu");
    if (yaml.has("joint.num_classes") &&
        yaml.positive("joint.num_classes", {}, 1 << 20) != config.vocabularySize) {
        refuse("joint.num_classes", "differs from decoder.vocab_size");
    }
    config.durations = yaml.durations();
    // A missing num_extra_outputs counts as 0, which never matches because durations lists at
    // least one; the key must be given.
    const auto extra = yaml.get<std::int64_t>("joint.num_extra_outputs", 0);
    if (extra != static_cast<std::int64_t>(config.durations.size())) {
        refuse("joint.num_extra_outputs", "does not match the number of TDT durations");
    }
    // Checked only when present: unlike most expectString calls, this one has no fallback, so
    // absence is allowed.
    if (yaml.has("decoding.model_type")) {
        yaml.expectString("decoding.model_type", "tdt");
    }
    config.maxSymbolsPerStep = yaml.positive("decoding.greedy.max_symbols", 10, 1000);
}

// Only a "nemo:" path names an archive member: "nemo:tok.model" gives "tok.model". Any other path,
// or none, gives an empty string.
std::string tokenizerMember(const ConfigReader& yaml) {
    const auto path = yaml.get<std::string>("tokenizer.model_path", std::string());
    constexpr std::string_view prefix = "nemo:";
    return path.starts_with(prefix) ? path.substr(prefix.size()) : std::string();
}

} // namespace

// A parse failure or a root that is not a mapping gives MalformedConfig. Inside the readers, a
// Refusal carries its own WrongArchitecture error, and any yaml-cpp exception that still escapes
// becomes MalformedConfig.
Expected<NemoModelConfig, CheckpointError> readNemoModelConfig(std::string_view yaml) {
    YAML::Node root;
    try {
        root = YAML::Load(std::string(yaml));
    } catch (const YAML::Exception& error) {
        return Unexpected{
            CheckpointError{CheckpointError::Kind::MalformedConfig,
                            std::string("model configuration is not valid YAML: ") + error.what()}};
    }
    if (!root.IsMap()) {
        return Unexpected{CheckpointError{CheckpointError::Kind::MalformedConfig,
                                          "model configuration is not a YAML mapping"}};
    }
    try {
        const ConfigReader reader(root);
        NemoModelConfig result;
        readFrontEnd(reader, result.parakeet);
        readEncoder(reader, result.parakeet);
        readDecoderAndJoint(reader, result.parakeet);
        result.tokenizerMember = tokenizerMember(reader);
        return result;
    } catch (const Refusal& refusal) {
        return Unexpected{refusal.error};
    } catch (const YAML::Exception& error) {
        return Unexpected{CheckpointError{CheckpointError::Kind::MalformedConfig,
                                          std::string("model configuration: ") + error.what()}};
    }
}

} // namespace quillo::ml
