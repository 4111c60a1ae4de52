/*
 * The fixture root comes from the compile-time QUILLO_FIXTURES_DIR. StateDumpWeights parses its
 * manifest once at construction, holds the whole weights file in memory and indexes each tensor's
 * manifest entry by name; every TensorRef that find returns points into that buffer, so it is
 * usable only while the object lives. Golden parses one clip's description at construction and
 * reads an array's file from disk again on each call to array, with no caching.
 */
#pragma once

// Test-only readers of the tiny Parakeet fixture: the plain state-dict dump as a WeightSource
// and the golden arrays NeMo produced for each clip.

#include "ml/Weights/WeightSource.hpp"

#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillo::ml::testing {

inline std::filesystem::path tinyFixture() {
    return std::filesystem::path(QUILLO_FIXTURES_DIR) / "parakeet-tiny";
}

// Reads the whole file into chars, then copies it into bytes; an empty file gives an empty vector,
// and a file that cannot be opened throws with its path.
inline std::vector<std::byte> readBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot open " + path.string());
    }
    std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::byte> bytes(chars.size());
    std::memcpy(bytes.data(), chars.data(), chars.size());
    return bytes;
}

// Every key is read with at, so a missing key throws and the whole config fails rather than
// keeping a default; durations is the only list.
inline ParakeetConfig configFromJson(const nlohmann::json& j) {
    ParakeetConfig c;
    c.sampleRate = j.at("sampleRate");
    c.melBands = j.at("melBands");
    c.fftSize = j.at("fftSize");
    c.windowLength = j.at("windowLength");
    c.hopLength = j.at("hopLength");
    c.preemphasis = j.at("preemphasis");
    c.logGuard = j.at("logGuard");
    c.normalizePerFeature = j.at("normalizePerFeature");
    c.subsamplingFactor = j.at("subsamplingFactor");
    c.xscaling = j.at("xscaling");
    c.useBias = j.at("useBias");
    c.modelDim = j.at("modelDim");
    c.layers = j.at("layers");
    c.heads = j.at("heads");
    c.feedForwardDim = j.at("feedForwardDim");
    c.subsamplingChannels = j.at("subsamplingChannels");
    c.convKernelSize = j.at("convKernelSize");
    c.predHidden = j.at("predHidden");
    c.predLayers = j.at("predLayers");
    c.jointHidden = j.at("jointHidden");
    c.vocabularySize = j.at("vocabularySize");
    c.durations = j.at("durations").get<std::vector<std::int32_t>>();
    c.maxSymbolsPerStep = j.at("maxSymbolsPerStep");
    return c;
}

// state/manifest.json + state/weights.bin.
class StateDumpWeights final : public WeightSource {
public:
    // The opened stream is not checked: a missing manifest reaches parse as an empty stream, which
    // throws. When two tensors share a name, the later entry replaces the earlier one.
    explicit StateDumpWeights(const std::filesystem::path& stateDir = tinyFixture() / "state") {
        std::ifstream in(stateDir / "manifest.json");
        const auto manifest = nlohmann::json::parse(in);
        config_ = configFromJson(manifest.at("config"));
        weights_ = readBytes(stateDir / "weights.bin");
        for (const auto& t : manifest.at("tensors")) {
            tensors_[t.at("name")] = t;
        }
    }

    const ParakeetConfig& config() const override { return config_; }
    // Only the dtype "int64" gives Int64; any other dtype string is read as Float32. The bytes are
    // the slice [offset, offset + nbytes) of weights_.
    std::optional<TensorRef> find(std::string_view name) const override {
        auto found = tensors_.find(std::string(name));
        if (found == tensors_.end()) {
            return std::nullopt;
        }
        const auto& t = found->second;
        TensorRef ref;
        ref.name = std::string(name);
        ref.type = t.at("dtype") == "int64" ? DataType::Int64 : DataType::Float32;
        ref.shape = t.at("shape").get<std::vector<std::int64_t>>();
        ref.bytes = std::span<const std::byte>(weights_).subspan(t.at("offset").get<std::size_t>(),
                                                                 t.at("nbytes").get<std::size_t>());
        return ref;
    }

    // Lets a test change the config after loading; the tensor table and bytes stay as they were
    // read.
    ParakeetConfig& mutableConfig() { return config_; }

private:
    ParakeetConfig config_;
    std::vector<std::byte> weights_;
    std::map<std::string, nlohmann::json> tensors_;
};

// golden/<clip>.json and its arrays.
class Golden {
public:
    // The clip name picks the file, so "short" reads golden/short.json.
    explicit Golden(const std::string& clip) : dir_(tinyFixture() / "golden") {
        std::ifstream in(dir_ / (clip + ".json"));
        json_ = nlohmann::json::parse(in);
    }

    const nlohmann::json& json() const { return json_; }
    std::vector<std::int64_t> shape(const std::string& array) const {
        return json_.at("arrays").at(array).at("shape").get<std::vector<std::int64_t>>();
    }
    // The element count is the file size divided by sizeof(T), rounded down, so any partial
    // element at the end is dropped: a 10-byte file read as float gives 2 values. The file is read
    // from disk on every call.
    template <typename T>
    std::vector<T> array(const std::string& array) const {
        const auto bytes =
            readBytes(dir_ / json_.at("arrays").at(array).at("file").get<std::string>());
        std::vector<T> values(bytes.size() / sizeof(T));
        std::memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
        return values;
    }

private:
    std::filesystem::path dir_;
    nlohmann::json json_;
};

// Built once on first call and then shared.
inline const std::vector<std::string>& goldenClips() {
    static const std::vector<std::string> clips{"short", "medium", "long"};
    return clips;
}

} // namespace quillo::ml::testing
