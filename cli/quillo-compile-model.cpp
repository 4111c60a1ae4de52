// quillo-compile-model: turns a NeMo Parakeet TDT checkpoint into the model set Quillo loads.
//   quillo-compile-model [--output DIR] CHECKPOINT.nemo

#include "ml/Compiled/ModelCompiler.hpp"
#include "speech/ModelStore.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string_view>

namespace {

constexpr std::string_view usage =
    "usage: quillo-compile-model [--output DIR] CHECKPOINT.nemo\n"
    "Compiles a NeMo Parakeet TDT checkpoint into the folders\n"
    "Preprocessor.mlmodelc, Encoder.mlmodelc, Decoder.mlmodelc,\n"
    "JointDecision.mlmodelc and the file parakeet_vocab.json in DIR\n"
    "(by default Quillo's own model folder, where the application loads it from).\n";

struct Arguments {
    std::filesystem::path output;
    std::filesystem::path checkpoint;
};

std::optional<Arguments> parse(int argc, char** argv) {
    Arguments arguments;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--output" || argument == "-o") {
            if (i + 1 >= argc || !arguments.output.empty()) {
                return std::nullopt;
            }
            arguments.output = argv[++i];
        } else if (argument.starts_with("--output=")) {
            arguments.output = std::string(argument.substr(std::strlen("--output=")));
        } else if (argument.starts_with("-") || !arguments.checkpoint.empty()) {
            return std::nullopt;
        } else {
            arguments.checkpoint = argv[i];
        }
    }
    if (arguments.checkpoint.empty()) {
        return std::nullopt;
    }
    if (arguments.output.empty()) {
        arguments.output = quillo::speech::ModelStore::application().folder();
    }
    return arguments;
}

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
            std::cout << usage;
            return 0;
        }
    }
    const auto arguments = parse(argc, argv);
    if (!arguments) {
        std::cerr << usage;
        return 2;
    }
    const bool terminal = ::isatty(STDERR_FILENO) != 0;
    int shown = -1;
    const auto progress = [&](double fraction) {
        const int percent = static_cast<int>(fraction * 100.0);
        if (terminal && percent != shown) {
            shown = percent;
            std::cerr << "\rcompiling… " << percent << "%" << std::flush;
        }
    };
    const auto compiled =
        quillo::ml::ModelCompiler::compile(arguments->checkpoint, arguments->output, progress);
    if (terminal && shown >= 0) {
        std::cerr << "\n";
    }
    if (!compiled) {
        std::cerr << "quillo-compile-model: " << compiled.error().description << "\n";
        return 1;
    }
    std::cout << "compiled " << arguments->checkpoint.string() << " into "
              << arguments->output.string() << "\n";
    return 0;
}
