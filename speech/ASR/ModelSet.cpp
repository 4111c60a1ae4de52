/*
 * Loads the text side of an ASR model folder. It parses a vocabulary from a JSON object that maps
 * integer-string keys to token strings, builds a piece table from that vocabulary plus an optional
 * stored types-and-scores file, and loads an optional SentencePiece tokenizer. A missing optional
 * file is not an error. Without the piece-types file the table is built from the vocabulary alone,
 * and without the tokenizer file a null pointer is returned.
 */
#include "speech/ASR/ModelSet.hpp"

#include "speech/ModelNames.hpp"
#include "speech/Shared/AppLogger.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <fstream>
#include <sstream>
#include <utility>

namespace quillo::speech {

namespace {

namespace fs = std::filesystem;

const AppLogger& logger() {
    static const AppLogger instance("ModelSet");
    return instance;
}

std::optional<int> parseTokenId(const std::string& name) {
    // from_chars does not accept a leading '+', so one is stripped here, but "+-5" is refused so
    // that two signs never pass. A plain "-5" still parses as -5. Examples: "+12" gives 12, while
    // "12a" and "" give nothing.
    std::string_view digits = name;
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
        if (!digits.empty() && digits.front() == '-') {
            return std::nullopt;
        }
    }
    int value = 0;
    const auto* end = digits.data() + digits.size();
    auto [stop, error] = std::from_chars(digits.data(), end, value);
    if (digits.empty() || error != std::errc() || stop != end) {
        return std::nullopt;
    }
    return value;
}

} // namespace

Repo repoFor(AsrModelVersion version) {
    // Only v2 maps to the v2 repository; every other version maps to parakeet.
    return version == AsrModelVersion::v2 ? Repo::parakeetV2 : Repo::parakeet;
}

Vocabulary ModelSet::parseVocabulary(const std::string& json) {
    // nlohmann's parse throws on malformed JSON, and nothing here catches it.
    const auto document = nlohmann::json::parse(json);
    Vocabulary vocabulary;
    // A document that is not an object, such as an array or a string, gives an empty vocabulary.
    if (!document.is_object()) {
        return vocabulary;
    }
    for (const auto& [name, value] : document.items()) {
        // One non-string value discards the whole vocabulary, while keys that are not integers are
        // only skipped. A later duplicate id overwrites an earlier one.
        if (!value.is_string()) {
            return {};
        }
        if (auto id = parseTokenId(name)) {
            vocabulary[*id] = value.get<std::string>();
        }
    }
    return vocabulary;
}

Expected<PieceTable, AsrModelsError> ModelSet::loadPieces(const fs::path& folder,
                                                          const Vocabulary& vocabulary) {
    const auto file = folder / ModelNames::ASR::pieceTypesFile;
    std::error_code error;
    // An error from the existence check counts as an absent file, so the vocabulary-only table is
    // built.
    if (!fs::exists(file, error)) {
        return PieceTable::make(vocabulary);
    }
    std::ifstream stream(file, std::ios::binary);
    std::ostringstream text;
    text << stream.rdbuf();
    // A file that could not be opened leaves the stream failed and is reported as a loading
    // failure naming the path.
    if (!stream) {
        return Unexpected{AsrModelsError::loadingFailed("Cannot read " + file.string())};
    }
    auto stored = PieceTable::parseStored(text.str());
    if (!stored) {
        return Unexpected{AsrModelsError::loadingFailed(file.string() + ": " + stored.error())};
    }
    return PieceTable::make(vocabulary, stored->types, stored->scores);
}

Expected<std::shared_ptr<const SentencePieceEncoder>, AsrModelsError>
ModelSet::loadTokenizer(const fs::path& folder) {
    const auto file = folder / ModelNames::ASR::tokenizerFile;
    std::error_code error;
    if (!fs::exists(file, error)) {
        logger().info("The model set has no " + std::string(ModelNames::ASR::tokenizerFile) +
                      " (compiled before it was kept): vocabulary boosting is unavailable until "
                      "the model is compiled again");
        // The empty pointer stands for an absent tokenizer, so callers must check it before use.
        return std::shared_ptr<const SentencePieceEncoder>();
    }
    auto encoder = SentencePieceEncoder::fromFile(file);
    if (!encoder) {
        return Unexpected{AsrModelsError::loadingFailed(encoder.error())};
    }
    return std::make_shared<const SentencePieceEncoder>(std::move(*encoder));
}

} // namespace quillo::speech
