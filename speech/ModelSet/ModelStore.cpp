/*
 * Finds, checks and loads the one speech model set kept in a folder, renaming entries from older
 * names before every look. Each query (exists, isInstalled, validate, precision) calls migrate()
 * first, then resolves each entry through installedEntry, so the current name is used and the
 * legacy name only when the current one is absent. load() validates, opens the networks from the
 * folders the networks table yields by index, then reads the vocabulary, the piece table built
 * from it and the tokenizer, stopping at and logging the first failure. Only a store made by
 * inDataFolder also moves the data folder's older models folder.
 */
#include "speech/ModelSet/ModelStore.hpp"

#include "ml/Compiled/CompiledModel.hpp"
#include "ml/Parakeet/ParakeetModel.hpp"
#include "speech/Hub/DownloadUtils.hpp"
#include "speech/Hub/Repo.hpp"
#include "speech/ModelSet/ModelNames.hpp"
#include "speech/ModelSet/ModelSetCheck.hpp"
#include "speech/System/AppLogger.hpp"
#include "speech/System/DataFolder.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

namespace quillo::speech {

namespace {

namespace fs = std::filesystem;

// Built on first use and shared by every function here, so all messages carry the same
// "ModelStore" source.
const AppLogger& logger() {
    static const AppLogger instance("ModelStore");
    return instance;
}

// What the user knows a network as, for messages.
struct Network {
    const char* label;
    const char* name;
    const char* legacyName;
};

// The order is load-bearing: networkFolder(index) indexes this table, precision() reads index 1 as
// the encoder, and load() fills ParakeetModel::NetworkFolders slot by slot with the same index, so
// reordering changes which folder each slot opens.
constexpr Network networks[] = {
    {"preprocessor", ModelNames::ASR::preprocessorFile, ModelNames::LegacyASR::preprocessorFile},
    {"encoder", ModelNames::ASR::encoderFile, ModelNames::LegacyASR::encoderFile},
    {"decoder", ModelNames::ASR::decoderFile, ModelNames::LegacyASR::decoderFile},
    {"joint network", ModelNames::ASR::jointFile, ModelNames::LegacyASR::jointFile},
};

// Appended to the user-facing file errors below, so a missing or damaged file always tells the
// user how to recover.
constexpr const char* downloadAgain = "; download the model again from Settings";

// Paths handed in with a trailing slash name the same folder.
fs::path withoutTrailingSlash(fs::path folder) {
    // "models/parakeet/" has an empty filename(), so its parent "models/parakeet" is kept;
    // version() then compares the set's real folder name rather than an empty one.
    return folder.has_filename() ? folder : folder.parent_path();
}

Expected<TokenMap, ModelSetError> readTokenMap(const fs::path& file) {
    std::ifstream stream(file, std::ios::binary);
    std::ostringstream text;
    text << stream.rdbuf();
    // The ifstream is copied through its buffer, so the failbit tested here comes from the open: a
    // file that cannot be opened is reported as missing, not damaged.
    if (!stream) {
        return Unexpected{ModelSetError::fileNoSuchFile(
            file, "the speech model's vocabulary cannot be read from " +
                      file.parent_path().string() + downloadAgain)};
    }
    // Only nlohmann JSON exceptions become a damaged-file error; anything else thrown by the
    // parser leaves this function.
    try {
        return ModelSet::parseTokenMap(text.str());
    } catch (const nlohmann::json::exception&) {
        // The parser's own words (offsets, exception ids) mean nothing to the user.
        return Unexpected{ModelSetError::fileReadCorruptFile(
            file, "the speech model's " + file.filename().string() + " in " +
                      file.parent_path().string() + " is damaged: it is not a vocabulary" +
                      downloadAgain)};
    }
}

// The pieces' types and scores beside the vocabulary; a set compiled without them gets types by
// the pieces' shape.
Expected<PieceTable, ModelSetError> readPieces(const fs::path& file, const TokenMap& vocabulary) {
    std::error_code error;
    // The error_code overload never throws: a path that cannot be examined counts as absent, and
    // the types are then derived from the vocabulary alone instead of failing the load.
    if (!fs::exists(file, error)) {
        return PieceTable::make(vocabulary);
    }
    std::ifstream stream(file, std::ios::binary);
    std::ostringstream text;
    text << stream.rdbuf();
    if (!stream) {
        return Unexpected{ModelSetError::loadingFailed("Cannot read " + file.string())};
    }
    // A parse failure carries the parser's message, prefixed with the file's path, in the loading
    // error.
    auto stored = PieceTable::parseStored(text.str());
    if (!stored) {
        return Unexpected{ModelSetError::loadingFailed(file.string() + ": " + stored.error())};
    }
    return PieceTable::make(vocabulary, stored->types, stored->scores);
}

// The tokenizer; null (logged) for a set compiled without one.
Expected<std::shared_ptr<const SentencePieceEncoder>, ModelSetError>
readTokenizer(const fs::path& file) {
    std::error_code error;
    // A missing tokenizer is not an error: the set loads with a null tokenizer and only the log
    // notes what is lost.
    if (!fs::exists(file, error)) {
        logger().info("The model set has no tokenizer (compiled before it was kept): vocabulary "
                      "boosting is unavailable until the model is compiled again");
        return std::shared_ptr<const SentencePieceEncoder>();
    }
    auto encoder = SentencePieceEncoder::fromFile(file);
    if (!encoder) {
        return Unexpected{ModelSetError::loadingFailed(encoder.error())};
    }
    return std::make_shared<const SentencePieceEncoder>(std::move(*encoder));
}

// What the encoder computes in, and whether this CPU has the instructions for it: a set compiled
// elsewhere still runs here, only slower, and the log says so.
void logPrecision(ml::Precision stored, const ml::ParakeetModel& model) {
    const auto cpu = ml::cpuCapabilities();
    const auto precision = std::string(ml::precisionName(stored));
    // A mismatch only produces a warning; loading goes on either way.
    if (ml::runsNatively(stored, cpu)) {
        logger().info("Encoder computes in " + precision + " (CPU instructions: " + cpu.isaName +
                      ")");
    } else {
        logger().warning("Encoder was compiled for " + precision + ", which this CPU (" +
                         cpu.isaName +
                         ") has no instructions for: it runs, but slower than an fp32 set would; "
                         "delete the models and download them again to recompile for this CPU");
    }
    // Nonzero only when the runtime had to copy weights into its own layout while loading.
    if (const auto relaid = model.weightPlacement().relaidOut; relaid > 0) {
        logger().info(
            "Encoder weights were laid out for another CPU's kernels: " + std::to_string(relaid) +
            " tensors were re-laid out at load, a copy in memory; compiling the model "
            "on this machine lets it read them in place");
    }
}

} // namespace

ModelStore::ModelStore(fs::path folder) : folder_(withoutTrailingSlash(std::move(folder))) {}

ModelStore ModelStore::inDataFolder(const fs::path& dataFolder) {
    // The set's folder is dataFolder / "models" / the v3 repo's folder name; only this factory
    // records dataFolder_, which lets migrate() also move the older "ai.models" folder.
    ModelStore store(dataFolder / modelsFolderName / repoFolderName(Repo::parakeet));
    store.dataFolder_ = dataFolder;
    return store;
}

const ModelStore& ModelStore::application() {
    // Renamed as soon as anything asks where the set is, so that a check that only looks for
    // the folder (the application's first-run test) finds a set installed under older names.
    static const ModelStore store = [] {
        auto found = inDataFolder(dataFolder());
        (void)found.migrate(); // logged; the set is used under whatever names it has
        return found;
    }();
    return store;
}

Expected<void, ModelSetError> ModelStore::migrate() const {
    // A store made from a bare path has no data folder, so the folder move counts as done.
    auto moved = dataFolder_ ? migrateModelsFolder(*dataFolder_, modelsFolderName)
                             : Expected<void, ModelSetError>{};
    // Runs even when the folder move failed, so the set is still renamed in place where it can be;
    // each failure is logged separately.
    auto renamed = migrateModelSet(folder_);
    for (const auto* failed : {&moved, &renamed}) {
        if (!*failed) {
            logger().warning((*failed).error().description() +
                             "; the model set is used under the names it has");
        }
    }
    // When both fail, the folder move's error is the one returned.
    return !moved ? moved : renamed;
}

fs::path ModelStore::networkFolder(std::size_t index) const {
    // installedEntry prefers the current name and falls back to the legacy one only when the
    // current one does not exist, so a set left half-renamed still resolves.
    return installedEntry(folder_, networks[index].name, networks[index].legacyName);
}

bool ModelStore::exists() const {
    (void)migrate(); // logged; the set is looked at under whatever names it has
    std::error_code error;
    // Checked after migrate(), so a set that was only under "ai.models" is found once moved.
    return fs::exists(folder_, error);
}

bool ModelStore::isInstalled() const {
    (void)migrate();
    std::error_code error;
    // Existence only: a damaged header still counts as installed here; validate() is the call that
    // reads headers.
    for (std::size_t i = 0; i < std::size(networks); ++i) {
        if (!fs::exists(networkFolder(i), error)) {
            return false;
        }
    }
    return fs::exists(installedEntry(folder_, ModelNames::ASR::vocabularyFile,
                                     ModelNames::LegacyASR::vocabularyFile),
                      error);
}

Expected<void, ModelSetError> ModelStore::validate() const {
    (void)migrate();
    for (std::size_t i = 0; i < std::size(networks); ++i) {
        const auto folder = networkFolder(i);
        const std::string what = std::string("the speech model's ") + networks[i].label;
        // Each network is checked in its parent under whichever name it resolved to, so a set
        // under legacy names passes; a fileNoSuchFile result is reported as missing, any other
        // kind as damaged.
        if (auto damage = findModelSetDamage(folder.parent_path(), {folder.filename().string()})) {
            const bool missing = damage->kind() == ModelSetError::Kind::fileNoSuchFile;
            return Unexpected{
                missing ? ModelSetError::fileNoSuchFile(
                              folder, what + " is missing from " + folder_.string() + downloadAgain)
                        : ModelSetError::fileReadCorruptFile(
                              folder, what + " in " + folder_.string() + " is damaged (" +
                                          damage->description() + ")" + downloadAgain)};
        }
    }
    std::error_code error;
    const auto vocabulary = installedEntry(folder_, ModelNames::ASR::vocabularyFile,
                                           ModelNames::LegacyASR::vocabularyFile);
    // The vocabulary is only checked for existence here; whether it parses is found out in load().
    if (!fs::exists(vocabulary, error)) {
        return Unexpected{ModelSetError::fileNoSuchFile(
            vocabulary,
            "the speech model's vocabulary is missing from " + folder_.string() + downloadAgain)};
    }
    return {};
}

std::optional<ml::Precision> ModelStore::precision() const {
    (void)migrate();
    // Index 1 is the encoder in the networks table; a header that cannot be opened gives no
    // precision rather than an error.
    const auto encoder = ml::CompiledModel::open(networkFolder(1));
    if (!encoder) {
        return std::nullopt;
    }
    return encoder->precision();
}

std::string ModelStore::precisionName() const {
    const auto stored = precision();
    return stored ? std::string(ml::precisionName(*stored)) : std::string();
}

AsrModelVersion ModelStore::version() const {
    const auto name = folder_.filename();
    // Either the current or the legacy v2 folder name selects v2; any other name, unknown ones
    // included, gives v3.
    return name == repoFolderName(Repo::parakeetV2) ||
                   name == legacyRepoFolderName(Repo::parakeetV2)
               ? AsrModelVersion::v2
               : AsrModelVersion::v3;
}

Expected<void, ModelSetError> ModelStore::download() const {
    // validate() renames first, so a set complete under older names is not fetched again.
    if (validate()) {
        logger().info("The model set is already installed in " + folder_.string());
        return {};
    }
    logger().info("Downloading the model set to " + folder_.string());
    // The repo follows the folder's version, and the download goes into the shared models folder,
    // the set's parent, where partial files are kept too.
    if (auto fetched = DownloadUtils::ensureModels(repoFor(version()), folder_.parent_path());
        !fetched) {
        return Unexpected{fetched.error()};
    }
    return {};
}

Expected<ModelSet, ModelSetError> ModelStore::load(int threads) const {
    logger().info("Loading the model set from " + folder_.string());
    if (auto valid = validate(); !valid) {
        logger().error(valid.error().description());
        return Unexpected{valid.error()};
    }
    ModelSet models;
    models.version = version();
    ml::ParakeetModel::NetworkFolders folders;
    for (std::size_t i = 0; i < folders.size(); ++i) {
        folders[i] = networkFolder(i);
    }
    auto opened = ml::ParakeetModel::open(folders, threads);
    if (!opened) {
        // The files passed the check, so this is the runtime failing (memory, a read error,
        // weights that do not fit their network): reported, and the files stay as they are.
        logger().error(opened.error().description);
        return Unexpected{ModelSetError::model(opened.error())};
    }
    // The header's precision wins; when it cannot be read, the log falls back to what the opened
    // networks report.
    models.precision = precision();
    logPrecision(models.precision.value_or((*opened)->precision()), **opened);
    models.networks = std::move(*opened);
    auto vocabulary = readTokenMap(installedEntry(folder_, ModelNames::ASR::vocabularyFile,
                                                  ModelNames::LegacyASR::vocabularyFile));
    if (!vocabulary) {
        logger().error(vocabulary.error().description());
        return Unexpected{vocabulary.error()};
    }
    models.tokenMap = std::move(*vocabulary);
    // The piece table is built from the vocabulary, so it must be read after the token map is
    // stored.
    auto pieces = readPieces(installedEntry(folder_, ModelNames::ASR::pieceTypesFile,
                                            ModelNames::LegacyASR::pieceTypesFile),
                             models.tokenMap);
    if (!pieces) {
        logger().error(pieces.error().description());
        return Unexpected{pieces.error()};
    }
    models.pieces = std::move(*pieces);
    auto tokenizer = readTokenizer(installedEntry(folder_, ModelNames::ASR::tokenizerFile,
                                                  ModelNames::LegacyASR::tokenizerFile));
    if (!tokenizer) {
        logger().error(tokenizer.error().description());
        return Unexpected{tokenizer.error()};
    }
    models.tokenizer = std::move(*tokenizer);
    return models;
}

ASRConfig ModelStore::recognitionConfig(const ModelSet& models) {
    ASRConfig config = ASRConfig::defaultConfig();
    if (!models.tokenMap.empty()) {
        // The blank symbol follows the highest token id: with ids 0 to 8191 the last key is 8191
        // and blankId becomes 8192. An empty map keeps the default.
        config.tdtConfig.blankId = models.tokenMap.rbegin()->first + 1;
    }
    return config;
}

} // namespace quillo::speech
