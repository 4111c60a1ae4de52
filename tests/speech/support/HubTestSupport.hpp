#pragma once

#include "ml/Compiled/ModelCompiler.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace quillo::test {

// Sets (or unsets, with nullopt) environment variables for the life of the value.
class ScopedEnvironment {
public:
    ScopedEnvironment(
        std::initializer_list<std::pair<std::string, std::optional<std::string>>> values) {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
            apply(name, value);
        }
    }
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_) {
            apply(name, value);
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    static void apply(const std::string& name, const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

// A fresh folder under the system temporary directory, removed with the value.
class TemporaryFolder {
public:
    TemporaryFolder() {
        // TMPDIR, unless an earlier test left it naming a folder that is gone.
        std::error_code error;
        auto base = std::filesystem::temp_directory_path(error);
        if (error) {
            base = "/tmp";
        }
        std::string pattern = (base / "quillo-hub-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline std::filesystem::path tinyCheckpoint() {
    return std::filesystem::path(QUILLO_FIXTURES_DIR) / "parakeet-tiny" / "tiny.nemo";
}

// The tiny fixture compiled once per test program, as the download compiles it (at the
// precision this CPU runs fastest): the folder holding the model set's files.
inline const std::filesystem::path& compiledTinySet() {
    static TemporaryFolder folder;
    static const std::filesystem::path set = [] {
        const auto target = folder.path() / "set";
        const auto compiled = ml::ModelCompiler::compile(tinyCheckpoint(), target);
        if (!compiled) {
            throw std::runtime_error(compiled.error().description);
        }
        return target;
    }();
    return set;
}

// Environment for a hub test: the hub address, no token, no proxy.
inline ScopedEnvironment hubEnvironment(const std::string& baseUrl) {
    return ScopedEnvironment{{"REGISTRY_URL", baseUrl},
                             {"MODEL_REGISTRY_URL", std::nullopt},
                             {"HF_TOKEN", std::nullopt},
                             {"HUGGING_FACE_HUB_TOKEN", std::nullopt},
                             {"HUGGINGFACEHUB_API_TOKEN", std::nullopt}};
}

} // namespace quillo::test
