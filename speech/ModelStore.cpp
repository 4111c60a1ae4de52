#include "speech/ModelStore.hpp"

#include "ml/Compiled/CompiledModel.hpp"
#include "ml/ModelLoader.hpp"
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
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') {
        data = xdg;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        data = fs::path(home) / ".local" / "share";
    } else {
        data = fs::current_path();
    }
    return data / "Quillo" / "ai.models" / repoFolderName(Repo::parakeet);
}

// Paths handed in with a trailing slash name the same folder.
fs::path withoutTrailingSlash(fs::path folder) {
    return folder.has_filename() ? folder : folder.parent_path();
}

std::vector<std::string> modelFolderNames() {
    const auto names = ModelNames::ASR::requiredModels();
    return {names.begin(), names.end()};
}

Expected<Vocabulary, AsrModelsError> readVocabulary(const fs::path& file) {
    std::ifstream stream(file, std::ios::binary);
    std::ostringstream text;
    text << stream.rdbuf();
    if (!stream) {
        return Unexpected{AsrModelsError::modelFiles(ModelLoadError::fileNoSuchFile(
            file, "Model file not found: " + std::string(ModelNames::ASR::vocabularyFile)))};
    }
    try {
        return AsrModels::parseVocabulary(text.str());
    } catch (const nlohmann::json::exception& failure) {
        return Unexpected{AsrModelsError::modelFiles(ModelLoadError::fileReadCorruptFile(
            file, file.string() + " is not a vocabulary: " + failure.what()))};
    }
}

} // namespace

ModelStore::ModelStore(fs::path folder) : folder_(withoutTrailingSlash(std::move(folder))) {}

const ModelStore& ModelStore::application() {
    static const ModelStore store(applicationFolder());
    return store;
}

bool ModelStore::exists() const {
    std::error_code error;
    return fs::exists(folder_, error);
}

bool ModelStore::isInstalled() const {
    std::error_code error;
    for (const auto& name : modelFolderNames()) {
        if (!fs::exists(folder_ / name, error)) {
            return false;
        }
    }
    return fs::exists(folder_ / ModelNames::ASR::vocabularyFile, error);
}

Expected<void, AsrModelsError> ModelStore::validate() const {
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
    const auto encoder = ml::CompiledModel::open(folder_ / ModelNames::ASR::encoderFile);
    if (!encoder) {
        return std::nullopt;
    }
    return encoder->precision();
}

Expected<AsrModels, AsrModelsError>
ModelStore::load(const ml::ModelConfiguration& configuration) const {
    logger().info("Loading the model set from " + folder_.string());
    if (auto valid = validate(); !valid) {
        logger().error(valid.error().description());
        return Unexpected{valid.error()};
    }
    AsrModels models;
    models.configuration = configuration;
    models.version = folder_.filename() == repoFolderName(Repo::parakeetV2) ? AsrModelVersion::v2
                                                                            : AsrModelVersion::v3;
    const std::pair<const char*, std::shared_ptr<ml::Model>*> slots[] = {
        {ModelNames::ASR::preprocessorFile, &models.preprocessor},
        {ModelNames::ASR::encoderFile, &models.encoder},
        {ModelNames::ASR::decoderFile, &models.decoder},
        {ModelNames::ASR::jointFile, &models.joint},
    };
    for (const auto& [name, slot] : slots) {
        auto model = ml::loadModel(folder_ / name, configuration);
        if (!model) {
            // The files passed the check, so this is the runtime failing (memory, a read
            // error): reported, and the files stay as they are.
            logger().error(std::string(name) + ": " + model.error().description);
            return Unexpected{AsrModelsError::modelFiles(ModelLoadError::model(model.error()))};
        }
        *slot = std::move(*model);
    }
    auto vocabulary = readVocabulary(folder_ / ModelNames::ASR::vocabularyFile);
    if (!vocabulary) {
        logger().error(vocabulary.error().description());
        return Unexpected{vocabulary.error()};
    }
    models.vocabulary = std::move(*vocabulary);
    auto pieces = AsrModels::loadPieces(folder_, models.vocabulary);
    if (!pieces) {
        logger().error(pieces.error().description());
        return Unexpected{pieces.error()};
    }
    models.pieces = std::move(*pieces);
    auto tokenizer = AsrModels::loadTokenizer(folder_);
    if (!tokenizer) {
        logger().error(tokenizer.error().description());
        return Unexpected{tokenizer.error()};
    }
    models.tokenizer = std::move(*tokenizer);
    return models;
}

ASRConfig ModelStore::recognitionConfig(const AsrModels& models) {
    ASRConfig config = ASRConfig::defaultConfig();
    if (!models.vocabulary.empty()) {
        config.tdtConfig.blankId = models.vocabulary.rbegin()->first + 1;
    }
    return config;
}

} // namespace quillo::speech
