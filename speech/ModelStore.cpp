/*
 * Locates, checks and loads the speech model set at a fixed folder, using only the current file
 * names and never renaming anything. application() derives the folder once from the XDG data home;
 * exists, isInstalled and validate look under folder_ directly, download() fetches only when
 * validate() fails, and load() validates, opens the networks from folder_, reads the vocabulary,
 * then leaves the pieces and tokenizer to ModelSet. File errors are wrapped as
 * AsrModelsError::modelFiles.
 */
#include "speech/ModelStore.hpp"

#include "ml/Compiled/CompiledModel.hpp"
#include "ml/Parakeet/ParakeetModel.hpp"
#include "speech/DownloadUtils.hpp"
#include "speech/ModelNames.hpp"
#include "speech/ModelSetCheck.hpp"
#include "speech/Repo.hpp"
#include "speech/Shared/AppLogger.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

namespace quillo::speech {

namespace {

namespace fs = std::filesystem;

const AppLogger& logger() {
    static const AppLogger instance("ModelStore");
    return instance;
}

fs::path applicationFolder() {
    fs::path data;
    // XDG_DATA_HOME is used only when it is absolute: a value such as "data" falls through to
    // $HOME/.local/share, and with HOME unset or empty the working directory is used.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') {
        data = xdg;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        data = fs::path(home) / ".local" / "share";
    } else {
        data = fs::current_path();
    }
    // For example HOME=/home/u and no XDG_DATA_HOME give /home/u/.local/share/Quillo/ai.models/
    // followed by the v3 repo's folder name.
    return data / "Quillo" / "ai.models" / repoFolderName(Repo::parakeet);
}

// Paths handed in with a trailing slash name the same folder.
fs::path withoutTrailingSlash(fs::path folder) {
    return folder.has_filename() ? folder : folder.parent_path();
}

std::vector<std::string> modelFolderNames() {
    // Copied into a vector because findModelSetDamage takes one and isInstalled iterates it.
    const auto names = ModelNames::ASR::requiredModels();
    return {names.begin(), names.end()};
}

Expected<Vocabulary, AsrModelsError> readVocabulary(const fs::path& file) {
    std::ifstream stream(file, std::ios::binary);
    std::ostringstream text;
    text << stream.rdbuf();
    // The failbit comes from the open, so an unopenable file is reported as not found.
    if (!stream) {
        return Unexpected{AsrModelsError::modelFiles(ModelLoadError::fileNoSuchFile(
            file, "Model file not found: " + std::string(ModelNames::ASR::vocabularyFile)))};
    }
    try {
        return ModelSet::parseVocabulary(text.str());
    } catch (const nlohmann::json::exception& failure) {
        // The parser's own message is appended to the path in the error text.
        return Unexpected{AsrModelsError::modelFiles(ModelLoadError::fileReadCorruptFile(
            file, file.string() + " is not a vocabulary: " + failure.what()))};
    }
}

// What the encoder computes in, and whether this CPU has the instructions for it: a set compiled
// elsewhere still runs here, only slower, and the log says so.
void logPrecision(ml::Precision stored, const ml::ParakeetModel& networks) {
    const auto cpu = ml::cpuCapabilities();
    const auto precision = std::string(ml::precisionName(stored));
    if (ml::runsNatively(stored, cpu)) {
        logger().info("Encoder computes in " + precision + " (CPU instructions: " + cpu.isaName +
                      ")");
    } else {
        logger().warning("Encoder was compiled for " + precision + ", which this CPU (" +
                         cpu.isaName +
                         ") has no instructions for: it runs, but slower than an fp32 set would; "
                         "delete the models and download them again to recompile for this CPU");
    }
    if (const auto relaid = networks.weightPlacement().relaidOut; relaid > 0) {
        logger().info(
            "Encoder weights were laid out for another CPU's kernels: " + std::to_string(relaid) +
            " tensors were re-laid out at load, a copy in memory; compiling the model "
            "on this machine lets it read them in place");
    }
}

} // namespace

ModelStore::ModelStore(fs::path folder) : folder_(withoutTrailingSlash(std::move(folder))) {}

const ModelStore& ModelStore::application() {
    // Worked out on the first call only; later changes to HOME or XDG_DATA_HOME are not seen.
    static const ModelStore store(applicationFolder());
    return store;
}

bool ModelStore::exists() const {
    std::error_code error;
    return fs::exists(folder_, error);
}

bool ModelStore::isInstalled() const {
    std::error_code error;
    // Existence only; headers are not read until validate().
    for (const auto& name : modelFolderNames()) {
        if (!fs::exists(folder_ / name, error)) {
            return false;
        }
    }
    return fs::exists(folder_ / ModelNames::ASR::vocabularyFile, error);
}

Expected<void, AsrModelsError> ModelStore::validate() const {
    // Returns only the first damage found, wrapped as a model-file error.
    if (auto damage = findModelSetDamage(folder_, modelFolderNames())) {
        return Unexpected{AsrModelsError::modelFiles(std::move(*damage))};
    }
    std::error_code error;
    if (!fs::exists(folder_ / ModelNames::ASR::vocabularyFile, error)) {
        return Unexpected{AsrModelsError::modelFiles(ModelLoadError::fileNoSuchFile(
            folder_ / ModelNames::ASR::vocabularyFile,
            "Model file not found: " + std::string(ModelNames::ASR::vocabularyFile)))};
    }
    return {};
}

std::optional<ml::Precision> ModelStore::precision() const {
    // An encoder header that cannot be opened yields no precision rather than an error.
    const auto encoder = ml::CompiledModel::open(folder_ / ModelNames::ASR::encoderFile);
    if (!encoder) {
        return std::nullopt;
    }
    return encoder->precision();
}

std::string ModelStore::precisionName() const {
    const auto stored = precision();
    return stored ? std::string(ml::precisionName(*stored)) : std::string();
}

Expected<void, AsrModelsError> ModelStore::download() const {
    if (validate()) {
        logger().info("The model set is already installed in " + folder_.string());
        return {};
    }
    const auto repo = repoFor(version());
    logger().info("Downloading the model set to " + folder_.string());
    // Fetches into the parent folder, which holds the sets and the partial downloads.
    if (auto fetched = DownloadUtils::ensureModels(repo, folder_.parent_path()); !fetched) {
        return Unexpected{AsrModelsError::modelFiles(fetched.error())};
    }
    return {};
}

AsrModelVersion ModelStore::version() const {
    // Only the exact v2 repo folder name gives v2; every other name gives v3.
    return folder_.filename() == repoFolderName(Repo::parakeetV2) ? AsrModelVersion::v2
                                                                  : AsrModelVersion::v3;
}

Expected<ModelSet, AsrModelsError> ModelStore::load(int threads) const {
    logger().info("Loading the model set from " + folder_.string());
    if (auto valid = validate(); !valid) {
        logger().error(valid.error().description());
        return Unexpected{valid.error()};
    }
    ModelSet models;
    models.version = version();
    // A failure after validate() passed is the runtime failing, and it is wrapped as a model
    // error.
    auto networks = ml::ParakeetModel::open(folder_, threads);
    if (!networks) {
        // The files passed the check, so this is the runtime failing (memory, a read error,
        // weights that do not fit their network): reported, and the files stay as they are.
        logger().error(networks.error().description);
        return Unexpected{AsrModelsError::modelFiles(ModelLoadError::model(networks.error()))};
    }
    models.precision = precision();
    // Falls back to the runtime's precision when the header cannot be read.
    logPrecision(models.precision.value_or((*networks)->precision()), **networks);
    models.networks = std::move(*networks);
    auto vocabulary = readVocabulary(folder_ / ModelNames::ASR::vocabularyFile);
    if (!vocabulary) {
        logger().error(vocabulary.error().description());
        return Unexpected{vocabulary.error()};
    }
    models.vocabulary = std::move(*vocabulary);
    // The piece table is built from the vocabulary just read, so this order is required.
    auto pieces = ModelSet::loadPieces(folder_, models.vocabulary);
    if (!pieces) {
        logger().error(pieces.error().description());
        return Unexpected{pieces.error()};
    }
    models.pieces = std::move(*pieces);
    auto tokenizer = ModelSet::loadTokenizer(folder_);
    if (!tokenizer) {
        logger().error(tokenizer.error().description());
        return Unexpected{tokenizer.error()};
    }
    models.tokenizer = std::move(*tokenizer);
    return models;
}

ASRConfig ModelStore::recognitionConfig(const ModelSet& models) {
    ASRConfig config = ASRConfig::defaultConfig();
    if (!models.vocabulary.empty()) {
        // Blank is one past the highest token id: a last key of 95 gives 96; an empty vocabulary
        // keeps the default.
        config.tdtConfig.blankId = models.vocabulary.rbegin()->first + 1;
    }
    return config;
}

} // namespace quillo::speech
