#pragma once

#include "base/Expected.hpp"
#include "ml/Model.hpp"
#include "ml/ModelConfiguration.hpp"
#include "ml/PredictionOptions.hpp"
#include "speech/ASR/ANEOptimizer.hpp"
#include "speech/ASR/AsrModelsError.hpp"
#include "speech/ASR/PieceTable.hpp"
#include "speech/ASR/SentencePieceEncoder.hpp"
#include "speech/Repo.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace quillo::speech {

enum class AsrModelVersion { v2, v3 };

// The repository a model version comes from.
Repo repoFor(AsrModelVersion version);

// Token id -> sub-word piece, as read from "parakeet_vocab.json".
using Vocabulary = std::map<int, std::string>;

// A loaded speech model set: the four networks (shared: copies share them), the configuration
// they were asked for, the vocabulary and the version. The loading calls block (reading,
// fetching, loading models): run them on a worker thread.
struct AsrModels {
    std::shared_ptr<ml::Model> encoder;
    std::shared_ptr<ml::Model> preprocessor;
    std::shared_ptr<ml::Model> decoder;
    std::shared_ptr<ml::Model> joint;
    ml::ModelConfiguration configuration;
    Vocabulary vocabulary;
    PieceTable pieces; // the vocabulary with its piece types; empty: typed by the pieces' shape
    // Encodes text into the model's tokens; null for a set compiled without its tokenizer.
    std::shared_ptr<const SentencePieceEncoder> tokenizer;
    AsrModelVersion version = AsrModelVersion::v3;

    // Every operation taking a model directory works on its parent / the version's folder name.
    // The vocabulary's pieces with the types and scores kept in `folder` beside it; a set
    // compiled without them gets types by the pieces' shape.
    static Expected<PieceTable, AsrModelsError> loadPieces(const std::filesystem::path& folder,
                                                           const Vocabulary& vocabulary);
    // The tokenizer kept in `folder`; null (logged) when the set was compiled without one.
    static Expected<std::shared_ptr<const SentencePieceEncoder>, AsrModelsError>
    loadTokenizer(const std::filesystem::path& folder);
    static Expected<AsrModels, AsrModelsError>
    load(const std::filesystem::path& directory,
         std::optional<ml::ModelConfiguration> configuration = std::nullopt,
         AsrModelVersion version = AsrModelVersion::v3);
    // Makes sure the set is on disk (fetching it when a model folder is missing) and loads each
    // model once; returns the repository folder.
    static Expected<std::filesystem::path, AsrModelsError>
    download(const std::optional<std::filesystem::path>& directory = std::nullopt,
             bool force = false, AsrModelVersion version = AsrModelVersion::v3);
    static bool modelsExist(const std::filesystem::path& directory, AsrModelVersion version);
    // The version taken from the path: "parakeet-tdt-0.6b-v2-coreml" in it (any case) means v2.
    static bool modelsExist(const std::filesystem::path& directory);
    static bool isModelValid(AsrModelVersion version = AsrModelVersion::v3);

    // $XDG_DATA_HOME (or ~/.local/share) / "Corvana" / "Models" / the version's folder name.
    static std::filesystem::path
    defaultCacheDirectory(AsrModelVersion version = AsrModelVersion::v3);
    static ml::ModelConfiguration defaultConfiguration();
    // cpuOnly when the environment has a variable named "CI", whatever its value.
    static ml::ModelConfiguration optimizedConfiguration(ANEOptimizer::ModelType modelType,
                                                         bool enableFP16 = true);
    static ml::PredictionOptions optimizedPredictionOptions() { return {}; }

    static Expected<AsrModels, AsrModelsError>
    loadFromCache(std::optional<ml::ModelConfiguration> configuration = std::nullopt,
                  AsrModelVersion version = AsrModelVersion::v3);
    static Expected<AsrModels, AsrModelsError>
    loadWithAutoRecovery(const std::optional<std::filesystem::path>& directory = std::nullopt,
                         std::optional<ml::ModelConfiguration> configuration = std::nullopt);
    static Expected<AsrModels, AsrModelsError>
    loadWithANEOptimization(const std::optional<std::filesystem::path>& directory = std::nullopt,
                            bool enableFP16 = true);
    static Expected<AsrModels, AsrModelsError>
    downloadAndLoad(const std::optional<std::filesystem::path>& directory = std::nullopt,
                    std::optional<ml::ModelConfiguration> configuration = std::nullopt,
                    AsrModelVersion version = AsrModelVersion::v3);

    static std::set<std::string> requiredModelNames();

    // Reads a vocabulary document: members whose name is not a decimal integer are skipped; a
    // top level that is not an object of strings gives an empty map. Throws on text that is not
    // JSON at all.
    static Vocabulary parseVocabulary(const std::string& json);
};

} // namespace quillo::speech
