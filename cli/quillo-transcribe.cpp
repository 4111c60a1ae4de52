// quillo-transcribe: audio files to text with the on-device speech engine.
//   quillo-transcribe [--model DIR] [--json | --srt] [--progress] [--boost "TERM, TERM"]
//                     [--boost-file FILE] [--boost-weight W] AUDIO...

#include "base/Expected.hpp"
#include "speech/ASR/SubtitleWriter.hpp"
#include "speech/ModelSet/ModelStore.hpp"
#include "speech/Recognizer.hpp"
#include "speech/System/AppLogger.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace quillo;
using namespace quillo::speech;

constexpr std::string_view usage =
    "usage: quillo-transcribe [--model DIR] [--json | --srt] [--progress]\n"
    "                         [--boost \"TERM, TERM\"] [--boost-file FILE] [--boost-weight W]\n"
    "                         AUDIO...\n"
    "Transcribes each audio file with the model set in DIR (a folder holding\n"
    "preprocessor, encoder, decoder, joint and vocabulary.json; by default the set Quillo\n"
    "installed; a set in older names is renamed in place). Prints each file's text\n"
    "on its own line; --json prints one JSON object per file with its name and token\n"
    "timings, --srt subtitles (for several files, each file's under a line \"==> FILE <==\").\n"
    "--progress reports the progress of files longer than 15 s on standard error.\n"
    "--boost makes the recogniser favour the comma-separated terms (names, product words,\n"
    "jargon); --boost-file reads them from FILE, one term per line. Both may be given.\n"
    "--boost-weight W sets how strongly (default 0.5; Quillo's light, medium and strong\n"
    "settings are half, once and twice that).\n";

// What to do about a model set that is missing or damaged, from a terminal.
constexpr std::string_view downloadHint =
    "to install the speech model, run: quillo-models download";
constexpr std::string_view compileHint =
    "to make a model set in that folder, run: quillo-compile-model --output DIR CHECKPOINT.nemo "
    "(or leave out --model to use the model Quillo installed)";

bool isMissingOrDamaged(const ModelSetError& error) {
    return error.kind() == ModelSetError::Kind::fileNoSuchFile ||
           error.kind() == ModelSetError::Kind::fileReadCorruptFile;
}

enum class Output { text, json, srt };

struct Arguments {
    bool help = false;
    fs::path model;
    bool modelGiven = false; // --model named the folder
    Output output = Output::text;
    bool progress = false;
    bool boost = false; // --boost or --boost-file given
    std::vector<std::string> boostTerms;
    std::vector<fs::path> boostFiles;
    std::optional<float> boostWeight; // --boost-weight: the boosting's alpha
    std::vector<fs::path> files;
};

// A boosting weight from the command line: a finite number from 0 to 10.
std::optional<float> parseWeight(std::string_view text) {
    const std::string copy(text);
    char* end = nullptr;
    const float value = std::strtof(copy.c_str(), &end);
    if (copy.empty() || end != copy.c_str() + copy.size() || !std::isfinite(value) || value < 0 ||
        value > 10) {
        return std::nullopt;
    }
    return value;
}

// "a, b ,c" -> {"a", " b ", "c"}; the engine trims each term.
void appendCommaSeparated(std::string_view text, std::vector<std::string>& terms) {
    while (true) {
        const auto comma = text.find(',');
        terms.emplace_back(text.substr(0, comma));
        if (comma == std::string_view::npos) {
            return;
        }
        text.remove_prefix(comma + 1);
    }
}

// The terms of a file, one per line, or why it cannot be read.
std::optional<std::string> appendLines(const fs::path& file, std::vector<std::string>& terms) {
    std::ifstream stream(file);
    if (!stream) {
        return "cannot read " + file.string() + ": " + std::strerror(errno);
    }
    for (std::string line; std::getline(stream, line);) {
        terms.push_back(std::move(line));
    }
    if (stream.bad()) {
        return "cannot read " + file.string();
    }
    return std::nullopt;
}

// Why the command line cannot be run as given, in the user's terms.
using ParseResult = Expected<Arguments, std::string>;

ParseResult parse(int argc, char** argv) {
    Arguments arguments;
    std::string_view format; // the --json or --srt already given
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        const bool hasValue = i + 1 < argc;
        if (argument == "--help" || argument == "-h") {
            arguments.help = true;
        } else if (argument == "--model" || argument == "-m") {
            if (!hasValue) {
                return Unexpected{std::string(argument) + " needs a model folder"};
            }
            if (!arguments.model.empty()) {
                return Unexpected{std::string("--model was given twice")};
            }
            arguments.model = argv[++i];
        } else if (argument.starts_with("--model=")) {
            arguments.model = std::string(argument.substr(8));
        } else if (argument == "--json" || argument == "--srt") {
            if (!format.empty() && format != argument) {
                return Unexpected{std::string("--json and --srt cannot be combined: choose one")};
            }
            format = argument;
            arguments.output = argument == "--json" ? Output::json : Output::srt;
        } else if (argument == "--progress") {
            arguments.progress = true;
        } else if (argument == "--boost" || argument == "--boost-file") {
            if (!hasValue) {
                return Unexpected{std::string(argument) + (argument == "--boost"
                                                               ? " needs the terms, comma-separated"
                                                               : " needs a file of terms")};
            }
            arguments.boost = true;
            if (argument == "--boost") {
                appendCommaSeparated(argv[++i], arguments.boostTerms);
            } else {
                arguments.boostFiles.emplace_back(argv[++i]);
            }
        } else if (argument == "--boost-weight") {
            if (!hasValue) {
                return Unexpected{std::string("--boost-weight needs a number")};
            }
            arguments.boostWeight = parseWeight(argv[++i]);
            if (!arguments.boostWeight) {
                return Unexpected{"--boost-weight must be a number from 0 to 10, not " +
                                  std::string(argv[i])};
            }
        } else if (argument.starts_with("-") && argument != "-") {
            return Unexpected{"unknown option " + std::string(argument)};
        } else {
            arguments.files.emplace_back(argv[i]);
        }
    }
    if (arguments.help) {
        return arguments;
    }
    if (arguments.files.empty()) {
        return Unexpected{std::string("no audio file given")};
    }
    arguments.modelGiven = !arguments.model.empty();
    if (!arguments.modelGiven) {
        arguments.model = ModelStore::application().folder();
    }
    return arguments;
}

// Prints "FILE: N%" on standard error each time a long file's progress passes a whole percent,
// for as long as the printer lives.
class ProgressPrinter {
public:
    ProgressPrinter(ProgressStream stream, std::string label)
        : thread_([this, stream = std::move(stream), label = std::move(label)] {
              int shown = -1;
              while (!done_.load()) {
                  const auto value = stream.next(std::chrono::milliseconds(100));
                  if (value && static_cast<int>(*value * 100.0) != shown) {
                      shown = static_cast<int>(*value * 100.0);
                      std::cerr << label << ": " << shown << "%\n" << std::flush;
                  }
                  if (!value && stream.ended()) {
                      break;
                  }
              }
          }) {}
    ~ProgressPrinter() {
        done_.store(true);
        thread_.join();
    }
    ProgressPrinter(const ProgressPrinter&) = delete;
    ProgressPrinter& operator=(const ProgressPrinter&) = delete;

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// Several files' subtitles each stay a whole subtitle file of their own, numbered from 1 with
// times from that file's start, introduced by the file's name as head(1) does, so they can be
// cut apart; a single file's output is the subtitle file alone.
void print(const fs::path& file, const ASRResult& result, Output output, bool severalFiles) {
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
        if (severalFiles) {
            std::cout << "==> " << file.string() << " <==\n";
        }
        std::cout << SubtitleWriter::srt(result.tokenTimings.value_or(std::vector<TokenTiming>{}))
                  << "\n";
        break;
    }
    std::cout.flush();
}

} // namespace

int main(int argc, char** argv) {
    // Failures are reported below in plain words; the engine's own log stays in the journal.
    AppLogger::setConsoleMirror(false);
    auto arguments = parse(argc, argv);
    if (!arguments) {
        std::cerr << "quillo-transcribe: " << arguments.error() << "\n" << usage;
        return 2;
    }
    if (arguments->help) {
        std::cout << usage;
        return 0;
    }
    // The term files are read before the (slow) model load, so a wrong path fails at once.
    for (const auto& file : arguments->boostFiles) {
        if (auto failed = appendLines(file, arguments->boostTerms)) {
            std::cerr << "quillo-transcribe: " << *failed << "\n";
            return 1;
        }
    }
    // A folder named on the command line is read as it is: never repaired, fetched or removed.
    auto recognizer = Recognizer::open(ModelStore(arguments->model));
    if (!recognizer) {
        std::cerr << "quillo-transcribe: " << recognizer.error().description() << "\n";
        if (isMissingOrDamaged(recognizer.error())) {
            std::cerr << "quillo-transcribe: "
                      << (arguments->modelGiven ? compileHint : downloadHint) << "\n";
        }
        return 1;
    }
    RecognitionRequest request;
    if (arguments->boost) {
        VocabularyBoostingOptions options;
        options.alpha = arguments->boostWeight.value_or(options.alpha);
        auto boosting = (*recognizer)->boosting(arguments->boostTerms, options);
        if (!boosting) {
            // The engine's reason is in the user's words; its category prefix is not.
            const auto& error = boosting.error();
            const bool plain = error.kind() == RecognitionError::Kind::processingFailed;
            std::cerr << "quillo-transcribe: " << (plain ? error.detail() : error.description())
                      << "\nquillo-transcribe: "
                      << (arguments->modelGiven ? compileHint : downloadHint) << "\n";
            return 1;
        }
        request.boosting = std::move(*boosting);
    }
    int status = 0;
    for (const auto& file : arguments->files) {
        std::error_code missing;
        if (!fs::exists(file, missing)) {
            std::cerr << "quillo-transcribe: " << file.string() << ": not found\n";
            status = 1;
            continue;
        }
        std::optional<ProgressPrinter> progress;
        if (arguments->progress) {
            progress.emplace((*recognizer)->progressStream(), file.string());
        }
        auto result = (*recognizer)->transcribe(file, request);
        progress.reset();
        if (!result) {
            // The engine's wording for no samples speaks of its own rate, not the file's.
            const bool empty = result.error().kind() == RecognitionError::Kind::invalidAudioData;
            std::cerr << "quillo-transcribe: " << file.string() << ": "
                      << (empty ? "holds no audio" : result.error().description()) << "\n";
            status = 1;
            continue;
        }
        print(file, *result, arguments->output, arguments->files.size() > 1);
    }
    return status;
}
