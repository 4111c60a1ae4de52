#pragma once

// The model the project trained on synthesised speech (tests/fixtures/parakeet-trained): small,
// but it hears real sentences, so tests can ask for the right words. It is compiled once per
// test program at the precision a user's install gets on this CPU, and removed at exit.

#include "ml/Compiled/ModelCompiler.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace quillo::speech::testing {

inline std::filesystem::path trainedFixture() {
    return std::filesystem::path(QUILLO_FIXTURES_DIR) / "parakeet-trained";
}

// What the fixture's clips say, by clip name (expected.json).
inline const nlohmann::json& trainedExpectations() {
    static const nlohmann::json expected = [] {
        std::ifstream stream(trainedFixture() / "expected.json");
        return nlohmann::json::parse(stream);
    }();
    return expected;
}

inline std::filesystem::path trainedClip(const std::string& name) {
    return trainedFixture() / "clips" / (name + ".wav");
}

// The compiled set, at the CPU's default precision.
inline const std::filesystem::path& compiledTrainedSet() {
    static const struct Compiled {
        std::filesystem::path base = std::filesystem::temp_directory_path() /
                                     ("quillo-trained-set-" + std::to_string(getpid()));
        std::filesystem::path folder = base / "parakeet-tdt-0.6b-v3";
        Compiled() {
            std::filesystem::remove_all(base);
            auto compiled = ml::ModelCompiler::compile(trainedFixture() / "model.nemo", folder);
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

} // namespace quillo::speech::testing
