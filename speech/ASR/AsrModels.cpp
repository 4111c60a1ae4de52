/*
 * Finds, loads and checks the speech model set on disk: the preprocessor, encoder, decoder and
 * joint networks, the token vocabulary, the optional piece-type table and the optional tokenizer.
 * Paths go through baseOf and repositoryFolder, so the last component of a given directory is
 * replaced by the folder name of the requested version's repository. load() gets the networks
 * through DownloadUtils, then reads the side files from that folder, and stops at the first
 * failure. The cache and download helpers all end in load() or in the same per-file loading.
 * Existence checks pass an error_code, so a path that cannot be queried counts as missing.
 */
#include "speech/ASR/AsrModels.hpp"

#include "ml/Compiled/CompiledModel.hpp"
#include "ml/ModelLoader.hpp"
#include "ml/Precision.hpp"
#include "speech/DownloadUtils.hpp"
#include "speech/ModelNames.hpp"
#include "speech/Shared/AppLogger.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

namespace quillo::speech {

namespace {

using ml::ComputeUnits;
namespace fs = std::filesystem;

// A function-local static, so the logger is built on first use rather than during static
// initialisation.
const AppLogger& logger() {
    static const AppLogger instance("AsrModels");
    return instance;
}

// The repository folder every operation really works on: the directory's parent / the
// version's folder name.
// The parent of the directory, also when it is written with a trailing slash.
fs::path baseOf(const fs::path& directory) {
    // Example: "/m/parakeet" and "/m/parakeet/" both give "/m".
    return directory.has_filename() ? directory.parent_path()
                                    : directory.parent_path().parent_path();
}

// Example for v2: "/m/anything" becomes "/m" joined with the v2 repository folder name, so only
// the directory's parent really matters.
fs::path repositoryFolder(const fs::path& directory, AsrModelVersion version) {
    return baseOf(directory) / repoFolderName(repoFor(version));
}

// Accepts one leading '+', which std::from_chars does not, and then requires the rest to be a
// whole int. "42" gives 42, "+7" gives 7 and "-3" gives -3. "+-3", "+", "", "4a" and values beyond
// int give nullopt.
std::optional<int> parseTokenId(const std::string& name) {
    std::string_view digits = name;
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
        // Without this check, "+-3" would reach from_chars as "-3" and parse as a negative id.
        if (!digits.empty() && digits.front() == '-') {
            return std::nullopt;
        }
    }
    int value = 0;
    const auto* end = digits.data() + digits.size();
    auto [stop, error] = std::from_chars(digits.data(), end, value);
    // from_chars reports empty input and out-of-range values as errors, and stop != end rejects
    // trailing characters such as "12 ".
    if (digits.empty() || error != std::errc() || stop != end) {
        return std::nullopt;
    }
    return value;
}

Expected<Vocabulary, AsrModelsError> loadVocabulary(const fs::path& directory,
                                                    AsrModelVersion version) {
    // Reads from the repository folder, not from the given directory itself.
    const auto file = repositoryFolder(directory, version) / "parakeet_vocab.json";
    std::error_code error;
    // With the error_code overload, a path that cannot be queried also lands here and is reported
    // as modelNotFound.
    if (!fs::exists(file, error)) {
        logger().warning("Vocabulary file not found at " + file.string() +
                         ". Please ensure the vocab file is downloaded with the models.");
        return Unexpected{AsrModelsError::modelNotFound("parakeet_vocab.json", file)};
    }
    std::ifstream stream(file, std::ios::binary);
    std::ostringstream text;
    text << stream.rdbuf();
    // This tests the input stream, so a file that could not be opened fails here instead of being
    // parsed as empty text.
    if (!stream) {
        logger().error("Failed to load or parse vocabulary file at " + file.string() +
                       ": the file could not be read");
        return Unexpected{AsrModelsError::loadingFailed("Vocabulary parsing failed")};
    }
    // parseVocabulary throws on malformed JSON. Only nlohmann exceptions are caught, and they
    // become loadingFailed.
    try {
        auto vocabulary = AsrModels::parseVocabulary(text.str());
        logger().info("Loaded vocabulary with " + std::to_string(vocabulary.size()) +
                      " tokens from " + file.string());
        return vocabulary;
    } catch (const nlohmann::json::exception& failure) {
        logger().error("Failed to load or parse vocabulary file at " + file.string() + ": " +
                       failure.what());
        return Unexpected{AsrModelsError::loadingFailed("Vocabulary parsing failed")};
    }
}

// Loads one file of the set; the recovery attempt is inside loadModels.
Expected<DownloadUtils::ModelMap, AsrModelsError>
loadFiles(Repo repo, std::vector<std::string> names, const fs::path& base, ComputeUnits units) {
    // Any failure from DownloadUtils is wrapped as a modelFiles error. A success may still lack a
    // requested name, and the callers check for that themselves.
    auto loaded = DownloadUtils::loadModels(repo, names, base, units);
    if (!loaded) {
        return Unexpected{AsrModelsError::modelFiles(loaded.error())};
    }
    return std::move(*loaded);
}

} // namespace

Repo repoFor(AsrModelVersion version) {
    // Only v2 maps to its own repository; every other version maps to the shared one.
    return version == AsrModelVersion::v2 ? Repo::parakeetV2 : Repo::parakeet;
}

std::set<std::string> AsrModels::requiredModelNames() {
    return ModelNames::ASR::requiredModels();
}

// Keys are token ids written as text and values are token strings. A top-level value that is not
// an object gives an empty vocabulary, and keys that are not ids are skipped. When two keys name
// the same id, such as "7" and "+7", the one visited later overwrites the other.
Vocabulary AsrModels::parseVocabulary(const std::string& json) {
    const auto document = nlohmann::json::parse(json);
    Vocabulary vocabulary;
    if (!document.is_object()) {
        return vocabulary;
    }
    for (const auto& [name, value] : document.items()) {
        if (!value.is_string()) {
            // A single non-string value discards the whole vocabulary, including entries already
            // read.
            return {};
        }
        if (auto id = parseTokenId(name)) {
            vocabulary[*id] = value.get<std::string>();
        }
    }
    return vocabulary;
}

// The piece-type file is optional: without it, the table is built from the vocabulary alone. A
// file that is present must be readable and must parse; otherwise loading fails with the file name
// and the parser's message.
Expected<PieceTable, AsrModelsError> AsrModels::loadPieces(const fs::path& folder,
                                                           const Vocabulary& vocabulary) {
    const auto file = folder / ModelNames::ASR::pieceTypesFile;
    std::error_code error;
    if (!fs::exists(file, error)) {
        return PieceTable::make(vocabulary);
    }
    std::ifstream stream(file, std::ios::binary);
    std::ostringstream text;
    text << stream.rdbuf();
    if (!stream) {
        return Unexpected{AsrModelsError::loadingFailed("Cannot read " + file.string())};
    }
    auto stored = PieceTable::parseStored(text.str());
    if (!stored) {
        return Unexpected{AsrModelsError::loadingFailed(file.string() + ": " + stored.error())};
    }
    return PieceTable::make(vocabulary, stored->types, stored->scores);
}

// A missing tokenizer is a success holding a null pointer, so callers must test for null. Only a
// file that is present but cannot be loaded is an error.
Expected<std::shared_ptr<const SentencePieceEncoder>, AsrModelsError>
AsrModels::loadTokenizer(const fs::path& folder) {
    const auto file = folder / ModelNames::ASR::tokenizerFile;
    std::error_code error;
    if (!fs::exists(file, error)) {
        logger().info("The model set has no " + std::string(ModelNames::ASR::tokenizerFile) +
                      " (compiled before it was kept): vocabulary boosting is unavailable until "
                      "the model is compiled again");
        return std::shared_ptr<const SentencePieceEncoder>();
    }
    auto encoder = SentencePieceEncoder::fromFile(file);
    if (!encoder) {
        return Unexpected{AsrModelsError::loadingFailed(encoder.error())};
    }
    return std::make_shared<const SentencePieceEncoder>(std::move(*encoder));
}

// Used by load() when no configuration is given, and by download() for its compute units.
ml::ModelConfiguration AsrModels::defaultConfiguration() {
    ml::ModelConfiguration configuration;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    configuration.computeUnits = ComputeUnits::cpuAndNeuralEngine;
    return configuration;
}

// The model type is ignored. Any value of the CI environment variable, even an empty one, forces
// CPU-only execution.
ml::ModelConfiguration AsrModels::optimizedConfiguration(ANEOptimizer::ModelType, bool enableFP16) {
    ml::ModelConfiguration configuration;
    configuration.allowLowPrecisionAccumulationOnGPU = enableFP16;
    configuration.computeUnits =
        std::getenv("CI") != nullptr ? ComputeUnits::cpuOnly : ComputeUnits::cpuAndNeuralEngine;
    return configuration;
}

// XDG_DATA_HOME is used only when it is an absolute path. Otherwise the base is HOME/.local/share
// when HOME is non-empty, else the system temporary directory. The path ends in the version's
// repository folder name, so repositoryFolder() of it is the path itself.
fs::path AsrModels::defaultCacheDirectory(AsrModelVersion version) {
    fs::path base;
    if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data == '/') {
        base = data;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        base = fs::path(home) / ".local" / "share";
    } else {
        base = fs::temp_directory_path();
    }
    return base / "Corvana" / "Models" / repoFolderName(repoFor(version));
}

namespace {

// What the encoder computes in, and whether this CPU has the instructions for it: a set
// compiled elsewhere still runs here, only slower, and the log says so.
void logPrecision(const fs::path& encoderFolder) {
    // Failure is silent because this runs only after load() has succeeded, and its output is only
    // a log line.
    const auto encoder = ml::CompiledModel::open(encoderFolder);
    if (!encoder) {
        return; // loading it has succeeded; nothing more to say
    }
    const auto cpu = ml::cpuCapabilities();
    const auto precision = std::string(ml::precisionName(encoder->precision()));
    if (ml::runsNatively(encoder->precision(), cpu)) {
        logger().info("Encoder computes in " + precision + " (CPU instructions: " + cpu.isaName +
                      ")");
    } else {
        logger().warning("Encoder was compiled for " + precision + ", which this CPU (" +
                         cpu.isaName +
                         ") has no instructions for: it runs, but slower than an fp32 set would; "
                         "delete the models and download them again to recompile for this CPU");
    }
}

} // namespace

Expected<AsrModels, AsrModelsError> AsrModels::load(const fs::path& directory,
                                                    std::optional<ml::ModelConfiguration> given,
                                                    AsrModelVersion version) {
    logger().info("Loading ASR models from: " + directory.string());
    // The given configuration is stored in the result as is. Its compute units go to the encoder,
    // decoder and joint; the preprocessor always runs on CPU only.
    const auto configuration = given.value_or(defaultConfiguration());
    const auto units = configuration.computeUnits;
    const auto base = baseOf(directory);
    const auto repo = repoFor(version);

    // The preprocessor and encoder are loaded in separate calls, each with its own compute units,
    // and collected here. The decoder and joint share the configured units and are loaded
    // together.
    DownloadUtils::ModelMap first;
    for (const auto& [file, fileUnits] :
         {std::pair{ModelNames::ASR::preprocessorFile, ComputeUnits::cpuOnly},
          std::pair{ModelNames::ASR::encoderFile, units}}) {
        auto loaded = loadFiles(repo, {file}, base, fileUnits);
        if (!loaded) {
            return Unexpected{loaded.error()};
        }
        // A successful call that did not return the file leaves it out of first, and the check
        // below catches that.
        if (auto found = loaded->find(file); found != loaded->end()) {
            first.emplace(file, found->second);
            logger().info(std::string("Loaded ") + file +
                          " with compute units: " + ml::computeUnitsName(fileUnits));
        }
    }
    if (!first.contains(ModelNames::ASR::preprocessorFile) ||
        !first.contains(ModelNames::ASR::encoderFile)) {
        return Unexpected{
            AsrModelsError::loadingFailed("Failed to load preprocessor or encoder model")};
    }
    auto second =
        loadFiles(repo, {ModelNames::ASR::decoderFile, ModelNames::ASR::jointFile}, base, units);
    if (!second) {
        return Unexpected{second.error()};
    }
    if (!second->contains(ModelNames::ASR::decoderFile) ||
        !second->contains(ModelNames::ASR::jointFile)) {
        return Unexpected{AsrModelsError::loadingFailed("Failed to load decoder or joint model")};
    }
    // The side files are read only after all four networks have loaded, so a missing vocabulary
    // fails after the network loading has been done.
    auto vocabulary = loadVocabulary(directory, version);
    if (!vocabulary) {
        return Unexpected{vocabulary.error()};
    }
    auto pieces = AsrModels::loadPieces(repositoryFolder(directory, version), *vocabulary);
    if (!pieces) {
        return Unexpected{pieces.error()};
    }
    // On success the pointer may still be null; see loadTokenizer.
    auto tokenizer = AsrModels::loadTokenizer(repositoryFolder(directory, version));
    if (!tokenizer) {
        return Unexpected{tokenizer.error()};
    }
    logPrecision(repositoryFolder(directory, version) / ModelNames::ASR::encoderFile);
    logger().info("Successfully loaded all ASR models with optimized compute units");
    AsrModels models;
    // These find() results are dereferenced without checks because the contains() tests above
    // guarantee them.
    models.encoder = first.find(ModelNames::ASR::encoderFile)->second;
    models.preprocessor = first.find(ModelNames::ASR::preprocessorFile)->second;
    models.decoder = second->find(ModelNames::ASR::decoderFile)->second;
    models.joint = second->find(ModelNames::ASR::jointFile)->second;
    models.configuration = configuration;
    models.vocabulary = std::move(*vocabulary);
    models.pieces = std::move(*pieces);
    models.tokenizer = std::move(*tokenizer);
    models.version = version;
    return models;
}

Expected<fs::path, AsrModelsError> AsrModels::download(const std::optional<fs::path>& directory,
                                                       bool force, AsrModelVersion version) {
    const auto folder = directory.value_or(defaultCacheDirectory(version));
    logger().info("Downloading ASR models to: " + folder.string());
    const auto base = baseOf(folder);
    // With force, the directory as given is removed recursively, and a removal error stops the
    // call. Without force, a complete set in the repository folder returns at once, with nothing
    // loaded.
    if (force) {
        std::error_code error;
        if (fs::exists(folder, error)) {
            fs::remove_all(folder, error);
            if (error) {
                return Unexpected{AsrModelsError::modelFiles(ModelLoadError::fileSystem(
                    folder, "Could not remove " + folder.string() + ": " + error.message()))};
            }
        }
    } else if (modelsExist(folder, version)) {
        logger().info("ASR models already present at: " + folder.string());
        return folder;
    }
    // Files are loaded one at a time with the compute units load() uses by default, and the
    // preprocessor runs on CPU only. The loaded models are discarded; only the folder is returned.
    const auto units = defaultConfiguration().computeUnits;
    for (const auto& [file, fileUnits] :
         {std::pair{ModelNames::ASR::preprocessorFile, ComputeUnits::cpuOnly},
          std::pair{ModelNames::ASR::encoderFile, units},
          std::pair{ModelNames::ASR::decoderFile, units},
          std::pair{ModelNames::ASR::jointFile, units}}) {
        if (auto loaded = loadFiles(repoFor(version), {file}, base, fileUnits); !loaded) {
            return Unexpected{loaded.error()};
        }
    }
    logger().info("Successfully downloaded ASR models");
    return folder;
}

// Complete means every required model name plus the vocabulary file. The piece-type and tokenizer
// files are not checked, and any query error counts as absent.
bool AsrModels::modelsExist(const fs::path& directory, AsrModelVersion version) {
    const auto folder = repositoryFolder(directory, version);
    std::error_code error;
    for (const auto& name : ModelNames::ASR::requiredModels()) {
        if (!fs::exists(folder / name, error)) {
            return false;
        }
    }
    return fs::exists(folder / ModelNames::ASR::vocabularyFile, error);
}

bool AsrModels::modelsExist(const fs::path& directory) {
    // The version is taken from the path text: the path is lowercased and searched for the v2
    // repository folder name anywhere in it. Any other path is treated as v3.
    std::string path = directory.string();
    for (auto& c : path) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    const auto version = path.find(repoFolderName(Repo::parakeetV2)) != std::string::npos
                             ? AsrModelVersion::v2
                             : AsrModelVersion::v3;
    return modelsExist(directory, version);
}

// Checks the version's default cache in two steps: first the files must be present, then each of
// the four networks must actually load on CPU only. Loading straight from folder/file works
// because this folder already equals its repositoryFolder.
bool AsrModels::isModelValid(AsrModelVersion version) {
    const auto folder = defaultCacheDirectory(version);
    if (!modelsExist(folder, version)) {
        logger().info("Model validation failed: model files not found");
        return false;
    }
    ml::ModelConfiguration configuration;
    configuration.computeUnits = ComputeUnits::cpuOnly;
    for (const auto& [label, file] : {std::pair{"Preprocessor", ModelNames::ASR::preprocessorFile},
                                      std::pair{"Encoder", ModelNames::ASR::encoderFile},
                                      std::pair{"Decoder", ModelNames::ASR::decoderFile},
                                      std::pair{"Joint", ModelNames::ASR::jointFile}}) {
        if (auto model = ml::loadModel(folder / file, configuration); !model) {
            logger().error(std::string("Model validation failed: ") + label + " - " +
                           model.error().description);
            return false;
        }
    }
    return true;
}

Expected<AsrModels, AsrModelsError>
AsrModels::loadFromCache(std::optional<ml::ModelConfiguration> configuration,
                         AsrModelVersion version) {
    return load(defaultCacheDirectory(version), std::move(configuration), version);
}

Expected<AsrModels, AsrModelsError>
AsrModels::loadWithAutoRecovery(const std::optional<fs::path>& directory,
                                std::optional<ml::ModelConfiguration> configuration) {
    // The version is always v3, whatever the directory holds, and a missing directory means the
    // default cache directory.
    return load(directory.value_or(defaultCacheDirectory()), std::move(configuration),
                AsrModelVersion::v3);
}

Expected<AsrModels, AsrModelsError>
AsrModels::loadWithANEOptimization(const std::optional<fs::path>& directory, bool) {
    const auto folder = directory.value_or(defaultCacheDirectory());
    logger().info("Loading ASR models with ANE optimization from: " + folder.string());
    // The bool is ignored, and no configuration means defaultConfiguration() inside load().
    return load(folder, std::nullopt, AsrModelVersion::v3);
}

Expected<AsrModels, AsrModelsError>
AsrModels::downloadAndLoad(const std::optional<fs::path>& directory,
                           std::optional<ml::ModelConfiguration> configuration,
                           AsrModelVersion version) {
    // The download is never forced, so a complete existing set is loaded as it is from the folder
    // that download() returns.
    auto folder = download(directory, false, version);
    if (!folder) {
        return Unexpected{folder.error()};
    }
    return load(*folder, std::move(configuration), version);
}

} // namespace quillo::speech
