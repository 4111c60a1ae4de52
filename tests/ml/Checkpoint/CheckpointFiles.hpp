/*
 * Shared helpers for the checkpoint tests. They locate the parakeet-tiny fixture and read or write
 * whole files as bytes. patched() damages the fixture with same-length edits. They compare a
 * loaded configuration and tensors with the manifest.json and weights.bin dump kept beside the
 * fixture. They also name table-driven cases and give each test a temporary folder that is removed
 * afterwards.
 */
#pragma once

#include "ml/Weights/WeightSource.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace quillo::ml::testing {

inline std::filesystem::path tinyFixture() {
    return std::filesystem::path(QUILLO_FIXTURES_DIR) / "parakeet-tiny";
}

inline std::string readText(const std::filesystem::path& path) {
    std::ifstream stream(path, std::ios::binary | std::ios::ate);
    // The stream is opened at its end, so tellg gives the file's size. A file that cannot be
    // opened reports -1, which is clamped to 0, so it reads as an empty string.
    std::string bytes(static_cast<std::size_t>(std::max<std::streamoff>(stream.tellg(), 0)), '\0');
    stream.seekg(0);
    stream.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

inline void writeText(const std::filesystem::path& path, std::string_view text) {
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Replaces one occurrence (the first, or the last when `last`) of `from` by `to`, which must
// have the same length so every offset in the archive stays right.
inline std::string patched(std::string bytes, std::string_view from, std::string_view to,
                           bool last = false) {
    // EXPECT rather than ASSERT, so a mismatch is reported while the helper still returns its
    // bytes. A missing `from` leaves them unchanged. Example: patched("d: 64 d: 64", "64", "32",
    // true) gives "d: 64 d: 32".
    EXPECT_EQ(from.size(), to.size());
    const auto at = last ? bytes.rfind(from) : bytes.find(from);
    EXPECT_NE(at, std::string::npos) << "fixture lacks " << from;
    if (at != std::string::npos) {
        bytes.replace(at, from.size(), to);
    }
    return bytes;
}

inline nlohmann::json fixtureManifest() {
    return nlohmann::json::parse(readText(tinyFixture() / "state/manifest.json"));
}

// The hyperparameters the fixture generator recorded beside its checkpoint.
inline void expectFixtureConfig(const ParakeetConfig& config) {
    // Each field is checked against the manifest's "config" object. The two floats use
    // EXPECT_FLOAT_EQ, which allows a few units in the last place once the JSON number is read as
    // float.
    const auto expected = fixtureManifest()["config"];
    EXPECT_EQ(config.sampleRate, expected["sampleRate"]);
    EXPECT_EQ(config.melBands, expected["melBands"]);
    EXPECT_EQ(config.fftSize, expected["fftSize"]);
    EXPECT_EQ(config.windowLength, expected["windowLength"]);
    EXPECT_EQ(config.hopLength, expected["hopLength"]);
    EXPECT_FLOAT_EQ(config.preemphasis, expected["preemphasis"].get<float>());
    EXPECT_FLOAT_EQ(config.logGuard, expected["logGuard"].get<float>());
    EXPECT_EQ(config.normalizePerFeature, expected["normalizePerFeature"]);
    EXPECT_EQ(config.modelDim, expected["modelDim"]);
    EXPECT_EQ(config.layers, expected["layers"]);
    EXPECT_EQ(config.heads, expected["heads"]);
    EXPECT_EQ(config.feedForwardDim, expected["feedForwardDim"]);
    EXPECT_EQ(config.subsamplingFactor, expected["subsamplingFactor"]);
    EXPECT_EQ(config.subsamplingChannels, expected["subsamplingChannels"]);
    EXPECT_EQ(config.convKernelSize, expected["convKernelSize"]);
    EXPECT_EQ(config.xscaling, expected["xscaling"]);
    EXPECT_EQ(config.useBias, expected["useBias"]);
    EXPECT_EQ(config.predHidden, expected["predHidden"]);
    EXPECT_EQ(config.predLayers, expected["predLayers"]);
    EXPECT_EQ(config.jointHidden, expected["jointHidden"]);
    EXPECT_EQ(config.vocabularySize, expected["vocabularySize"]);
    EXPECT_EQ(config.durations, expected["durations"].get<std::vector<std::int32_t>>());
    EXPECT_EQ(config.maxSymbolsPerStep, expected["maxSymbolsPerStep"]);
}

// Every tensor of NeMo's plain state dump that `wanted` selects must be in `source` with the
// same type, shape and bytes.
inline void expectFixtureTensors(const WeightSource& source,
                                 const std::function<bool(const std::string&)>& wanted) {
    const auto manifest = fixtureManifest();
    const auto weights = readText(tinyFixture() / "state/weights.bin");
    // Each selected tensor must exist, and then its type name, shape and byte count must match.
    // Its offset plus size must also lie inside weights.bin before its bytes are compared. A
    // failed ASSERT here leaves only this helper, not the calling test.
    for (const auto& entry : manifest["tensors"]) {
        const auto name = entry["name"].get<std::string>();
        if (!wanted(name)) {
            continue;
        }
        const auto tensor = source.find(name);
        ASSERT_TRUE(tensor) << name;
        EXPECT_EQ(dataTypeName(tensor->type), entry["dtype"].get<std::string>()) << name;
        EXPECT_EQ(tensor->shape, entry["shape"].get<std::vector<std::int64_t>>()) << name;
        const auto offset = entry["offset"].get<std::size_t>();
        const auto size = entry["nbytes"].get<std::size_t>();
        ASSERT_EQ(tensor->bytes.size(), size) << name;
        ASSERT_LE(offset + size, weights.size()) << name;
        EXPECT_EQ(std::memcmp(tensor->bytes.data(), weights.data() + offset, size), 0) << name;
    }
}

// Names a table-driven case after its label: "weights file cut short" → weights_file_cut_short.
inline constexpr auto caseName = [](const auto& info) {
    // gtest accepts only letters, digits and underscores in parameter names, so every other byte
    // becomes '_', including each byte of a UTF-8 character. The cast to unsigned char keeps
    // isalnum defined for bytes above 127.
    std::string name = info.param.label;
    for (auto& c : name) {
        c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name;
};

// A fresh folder under the system's temporary folder, removed with its contents afterwards.
class TemporaryFolder {
public:
    TemporaryFolder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quillo-test-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place and creates the folder, readable only by its owner.
        path_ = ::mkdtemp(pattern.data());
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    ~TemporaryFolder() {
        // The error_code overload keeps the destructor from throwing when removal fails.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

} // namespace quillo::ml::testing
