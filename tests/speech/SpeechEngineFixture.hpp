#pragma once

// The tiny NeMo fixture compiled by our own compiler into a model set folder, once per test
// program, and the NeMo reference data that comes with it.

#include "ml/Compiled/ModelCompiler.hpp"
#include "speech/ModelSet/ModelStore.hpp"
#include "speech/Recognizer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

namespace quillo::speech::testing {

inline std::filesystem::path tinyFixture() {
    return std::filesystem::path(QUILLO_FIXTURES_DIR) / "parakeet-tiny";
}

inline nlohmann::json readJson(const std::filesystem::path& file) {
    std::ifstream stream(file);
    return nlohmann::json::parse(stream);
}

// The compiled tiny set, shared read-only by the tests of one program and removed at exit.
inline const std::filesystem::path& compiledTinySet() {
    static const struct Compiled {
        std::filesystem::path base = std::filesystem::temp_directory_path() /
                                     ("quillo-speech-set-" + std::to_string(getpid()));
        std::filesystem::path folder = base / "parakeet-tdt-0.6b-v3";
        Compiled() {
            std::filesystem::remove_all(base);
            auto compiled = ml::ModelCompiler::compile(tinyFixture() / "tiny.nemo", folder, {},
                                                       ml::Precision::Float32);
            if (!compiled) {
                ADD_FAILURE() << compiled.error().description;
            }
        }
        ~Compiled() {
            std::error_code ignored;
            std::filesystem::remove_all(base, ignored);
        }
    } compiled;
    return compiled.folder;
}

// The tiny model's blank is its vocabulary size, 96.
inline ASRConfig tinyConfig() {
    ASRConfig config;
    config.tdtConfig.blankId = 96;
    return config;
}

inline ModelSet tinyModels() {
    auto models = ModelStore(compiledTinySet()).load();
    EXPECT_TRUE(models.hasValue()) << models.error().description();
    return models.valueOr(ModelSet{});
}

inline std::shared_ptr<Recognizer> tinyRecognizer(ASRConfig config = tinyConfig()) {
    auto models = ModelStore(compiledTinySet()).load();
    EXPECT_TRUE(models.hasValue()) << models.error().description();
    if (!models) {
        return nullptr;
    }
    return std::make_shared<Recognizer>(std::move(*models), std::move(config));
}

// One padded window through the set's front end, encoder and decoder, as the recogniser runs
// each window.
inline Expected<TdtHypothesis, RecognitionError>
decodeWindow(ml::ParakeetNetworks& networks, std::span<const float> window, int validLength,
             TdtDecoderState& state, const WindowPlacement& placement,
             ASRConfig config = tinyConfig()) {
    ml::MelFeatures mel;
    ml::EncodedWindow encoded;
    if (auto features = networks.features(window, validLength, mel); !features) {
        return Unexpected{features.error()};
    }
    if (auto done = networks.encode(mel, encoded); !done) {
        return Unexpected{done.error()};
    }
    return TdtDecoderV3(std::move(config)).decodeWithTimings(encoded, networks, state, placement);
}

inline std::vector<int> tokenIds(const ASRResult& result) {
    std::vector<int> ids;
    for (const auto& timing : result.tokenTimings.value_or(std::vector<TokenTiming>{})) {
        ids.push_back(timing.tokenId);
    }
    return ids;
}

} // namespace quillo::speech::testing
