// quillo-transcribe: audio files to text with the on-device speech engine.
//   quillo-transcribe [--model DIR] [--json | --srt] [--progress] [--boost "TERM, TERM"]
//                     [--boost-file FILE] AUDIO...

#include "speech/ASR/SubtitleWriter.hpp"
#include "speech/ModelSet/ModelStore.hpp"
#include "speech/Recognizer.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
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
    "                         [--boost \"TERM, TERM\"] [--boost-file FILE] AUDIO...\n"
    "Transcribes each audio file with the model set in DIR (a folder holding\n"
    "preprocessor, encoder, decoder, joint and vocabulary.json; by default the set Quillo\n"
    "installed; a set in older names is renamed in place). Prints each file's text\n"
    "on its own line; --json prints one JSON object per file with its token timings, --srt\n"
    "subtitles. --progress reports the progress of files longer than 15 s on standard error.\n"
    "--boost makes the recogniser favour the comma-separated terms (names, product words,\n"
    "jargon); --boost-file reads them from FILE, one term per line. Both may be given.\n";

enum class Output { text, json, srt };

struct Arguments {
    fs::path model;
    Output output = Output::text;
    bool progress = false;
    bool boost = false; // --boost or --boost-file given
    std::vector<std::string> boostTerms;
    std::vector<fs::path> boostFiles;
    std::vector<fs::path> files;
};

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
        } else if (argument == "--progress") {
            arguments.progress = true;
        } else if (argument == "--boost" || argument == "--boost-file") {
            if (i + 1 >= argc) {
                return std::nullopt;
            }
            arguments.boost = true;
            if (argument == "--boost") {
                appendCommaSeparated(argv[++i], arguments.boostTerms);
            } else {
                arguments.boostFiles.emplace_back(argv[++i]);
            }
        } else if (argument.starts_with("-") && argument != "-") {
            return std::nullopt;
        } else {
            arguments.files.emplace_back(argv[i]);
        }
    }
    if (arguments.files.empty()) {
        return std::nullopt;
    }
    if (arguments.model.empty()) {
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
        return 1;
    }
    RecognitionRequest request;
    if (arguments->boost) {
        auto boosting = (*recognizer)->boosting(arguments->boostTerms);
        if (!boosting) {
            std::cerr << "quillo-transcribe: " << boosting.error().description() << "\n";
            return 1;
        }
        request.boosting = std::move(*boosting);
    }
    int status = 0;
    for (const auto& file : arguments->files) {
        std::optional<ProgressPrinter> progress;
        if (arguments->progress) {
            progress.emplace((*recognizer)->progressStream(), file.string());
        }
        auto result = (*recognizer)->transcribe(file, request);
        progress.reset();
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
