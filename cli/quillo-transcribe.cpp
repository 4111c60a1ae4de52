// quillo-transcribe: audio files to text with the on-device speech engine.
//   quillo-transcribe --model DIR [--json | --srt] AUDIO...

#include "ml/ModelLoader.hpp"
#include "speech/ASR/AsrManager.hpp"
#include "speech/ASR/AsrModels.hpp"
#include "speech/ModelNames.hpp"
#include "speech/SubtitleWriter.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace quillo;
using namespace quillo::speech;

constexpr std::string_view usage =
    "usage: quillo-transcribe --model DIR [--json | --srt] AUDIO...\n"
    "Transcribes each audio file with the model set in DIR (a folder holding\n"
    "Preprocessor.mlmodelc, Encoder.mlmodelc, Decoder.mlmodelc, JointDecision.mlmodelc\n"
    "and parakeet_vocab.json). Prints each file's text on its own line; --json prints one\n"
    "JSON object per file with its token timings, --srt subtitles.\n";

enum class Output { text, json, srt };

struct Arguments {
    fs::path model;
    Output output = Output::text;
    std::vector<fs::path> files;
};

std::optional<Arguments> parse(int argc, char** argv) {
    Arguments arguments;
    bool formatGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--model" || argument == "-m") {
            if (i + 1 >= argc || !arguments.model.empty()) {
                return std::nullopt;
            }
            arguments.model = argv[++i];
        } else if (argument.starts_with("--model=")) {
            arguments.model = std::string(argument.substr(8));
        } else if (argument == "--json" || argument == "--srt") {
            if (formatGiven) {
                return std::nullopt;
            }
            formatGiven = true;
            arguments.output = argument == "--json" ? Output::json : Output::srt;
        } else if (argument.starts_with("-") && argument != "-") {
            return std::nullopt;
        } else {
            arguments.files.emplace_back(argv[i]);
        }
    }
    if (arguments.model.empty() || arguments.files.empty()) {
        return std::nullopt;
    }
    return arguments;
}

// Loads the set straight from DIR. A folder named on the command line is the user's own: it is
// read, never repaired, fetched or removed (that is the managed model cache's business).
std::optional<AsrModels> loadModelSet(const fs::path& folder) {
    AsrModels models;
    models.configuration = AsrModels::defaultConfiguration();
    const std::pair<const char*, std::shared_ptr<ml::Model>*> files[] = {
        {ModelNames::ASR::preprocessorFile, &models.preprocessor},
        {ModelNames::ASR::encoderFile, &models.encoder},
        {ModelNames::ASR::decoderFile, &models.decoder},
        {ModelNames::ASR::jointFile, &models.joint},
    };
    for (const auto& [name, slot] : files) {
        if (!fs::exists(folder / name / "coremldata.bin")) {
            std::cerr << "quillo-transcribe: " << (folder / name).string()
                      << ": not a compiled model (no coremldata.bin)\n";
            return std::nullopt;
        }
        auto model = ml::loadModel(folder / name, models.configuration);
        if (!model) {
            std::cerr << "quillo-transcribe: " << (folder / name).string() << ": "
                      << model.error().description << "\n";
            return std::nullopt;
        }
        *slot = std::move(*model);
    }
    const auto vocabularyFile = folder / ModelNames::ASR::vocabularyFile;
    std::ifstream stream(vocabularyFile);
    std::ostringstream text;
    text << stream.rdbuf();
    if (!stream) {
        std::cerr << "quillo-transcribe: " << vocabularyFile.string() << ": cannot be read\n";
        return std::nullopt;
    }
    try {
        models.vocabulary = AsrModels::parseVocabulary(text.str());
    } catch (const nlohmann::json::exception& error) {
        std::cerr << "quillo-transcribe: " << vocabularyFile.string()
                  << ": not a vocabulary: " << error.what() << "\n";
        return std::nullopt;
    }
    auto pieces = AsrModels::loadPieces(folder, models.vocabulary);
    if (!pieces) {
        std::cerr << "quillo-transcribe: " << pieces.error().description() << "\n";
        return std::nullopt;
    }
    models.pieces = std::move(*pieces);
    models.version = folder.filename() == repoFolderName(Repo::parakeetV2) ? AsrModelVersion::v2
                                                                           : AsrModelVersion::v3;
    return models;
}

void print(const fs::path& file, const ASRResult& result, Output output) {
    switch (output) {
    case Output::text:
        std::cout << result.text << "\n";
        break;
    case Output::json: {
        nlohmann::json json = result;
        json["file"] = file.string();
        std::cout << json.dump() << "\n";
        break;
    }
    case Output::srt:
        std::cout << SubtitleWriter::srt(result.tokenTimings.value_or(std::vector<TokenTiming>{}))
                  << "\n";
        break;
    }
    std::cout.flush();
}

} // namespace

int main(int argc, char** argv) {
    auto arguments = parse(argc, argv);
    if (!arguments) {
        std::cerr << usage;
        return 2;
    }
    auto models = loadModelSet(arguments->model);
    if (!models) {
        return 1;
    }
    ASRConfig config;
    // The blank follows the last real token of the vocabulary (8192 for the v3 model).
    if (!models->vocabulary.empty()) {
        config.tdtConfig.blankId = models->vocabulary.rbegin()->first + 1;
    }
    auto manager = AsrManager::create(config);
    if (!manager) {
        std::cerr << "quillo-transcribe: " << manager.error().description() << "\n";
        return 1;
    }
    if (auto initialized = (*manager)->initialize(*models); !initialized) {
        std::cerr << "quillo-transcribe: " << initialized.error().description() << "\n";
        return 1;
    }
    int status = 0;
    for (const auto& file : arguments->files) {
        auto result = (*manager)->transcribe(file);
        if (!result) {
            std::cerr << "quillo-transcribe: " << file.string() << ": "
                      << result.error().description() << "\n";
            status = 1;
            continue;
        }
        print(file, *result, arguments->output);
    }
    return status;
}
