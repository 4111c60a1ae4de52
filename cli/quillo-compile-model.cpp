// quillo-compile-model: turns a NeMo Parakeet TDT checkpoint into the model set Quillo loads.
//   quillo-compile-model [--precision fp32|bf16|int8] [--output DIR] CHECKPOINT.nemo

#include "base/Expected.hpp"
#include "ml/Compiled/ModelCompiler.hpp"
#include "speech/ModelSet/ModelStore.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace {

// Printed alone on standard output for --help or -h, and on standard error after the message of
// every command-line error that parse reports.
constexpr std::string_view usage =
    "usage: quillo-compile-model [--precision fp32|bf16|int8] [--output DIR] CHECKPOINT.nemo\n"
    "Compiles a NeMo Parakeet TDT checkpoint into the folders preprocessor, encoder,\n"
    "decoder and joint and the files vocabulary.json, pieces.json (each piece's\n"
    "tokenizer type and score) and tokenizer.model (the tokenizer, for encoding\n"
    "vocabulary terms) in DIR (by default Quillo's own model folder, where the\n"
    "application loads it from).\n"
    "--precision sets what the encoder computes in: fp32 (exact), bf16 or int8\n"
    "(smaller and faster, within a tested bound of fp32). Without it, the fastest\n"
    "precision this CPU computes natively.\n";

// The parsed command line. An empty output means no folder was named yet; an empty precision means
// --precision was not given, so main picks one from the CPU.
struct Arguments {
    std::filesystem::path output;
    std::filesystem::path checkpoint;
    std::optional<quillo::ml::Precision> precision;
};

// Why the command line cannot be run as given, in the user's terms.
using ParseResult = quillo::Expected<Arguments, std::string>;

// Arguments are matched in turn, and an option that takes a value consumes the next argv entry by
// advancing i. For example, "--precision int8 a.nemo" sets the precision, skips "int8", then takes
// a.nemo as the checkpoint.
ParseResult parse(int argc, char** argv) {
    using quillo::Unexpected;
    Arguments arguments;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        // True only when another argv entry follows, so an "-o" at the very end reports that it
        // needs a folder instead of reading past argv.
        const bool hasValue = i + 1 < argc;
        if (argument == "--output" || argument == "-o") {
            if (!hasValue) {
                return Unexpected{std::string(argument) + " needs a folder"};
            }
            if (!arguments.output.empty()) {
                return Unexpected{std::string("--output was given twice")};
            }
            // The pre-increment moves i onto the folder, so the loop does not see it again and
            // take it for the checkpoint.
            arguments.output = argv[++i];
        } else if (argument.starts_with("--output=")) {
            arguments.output = std::string(argument.substr(std::strlen("--output=")));
        } else if (argument == "--precision" || argument.starts_with("--precision=")) {
            std::string_view value;
            if (argument == "--precision") {
                if (!hasValue) {
                    return Unexpected{std::string("--precision needs fp32, bf16 or int8")};
                }
                value = argv[++i];
            } else {
                value = argument.substr(std::strlen("--precision="));
            }
            // parsePrecision yields an empty optional for a name it does not know, which the next
            // check turns into an error: "--precision=fp16" ends with "unknown precision fp16:
            // choose fp32, bf16 or int8".
            arguments.precision = quillo::ml::parsePrecision(value);
            if (!arguments.precision) {
                return Unexpected{"unknown precision " + std::string(value) +
                                  ": choose fp32, bf16 or int8"};
            }
        } else if (argument.starts_with("-")) {
            // Reached only after the known options have been tried, so anything else starting with
            // "-", a lone "-" included, is rejected here rather than taken as a checkpoint.
            return Unexpected{"unknown option " + std::string(argument)};
        } else if (!arguments.checkpoint.empty()) {
            return Unexpected{"one checkpoint at a time: " + arguments.checkpoint.string() +
                              " and " + std::string(argument) + " were given"};
        } else {
            arguments.checkpoint = argv[i];
        }
    }
    // Checked after the loop, so options and the checkpoint may come in any order.
    if (arguments.checkpoint.empty()) {
        return Unexpected{std::string("no checkpoint given")};
    }
    // The default folder is filled in only once everything else parsed, so a rejected command line
    // never reaches ModelStore or its migrate.
    if (arguments.output.empty()) {
        // An older set there is renamed first, so the new one replaces it rather than lying
        // beside it.
        const auto& store = quillo::speech::ModelStore::application();
        (void)store.migrate();
        arguments.output = store.folder();
    }
    return arguments;
}

} // namespace

int main(int argc, char** argv) {
    // Help is looked for before parsing, so "-h" anywhere prints the usage and exits 0, even
    // beside arguments that parse would reject.
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
            std::cout << usage;
            return 0;
        }
    }
    const auto arguments = parse(argc, argv);
    if (!arguments) {
        std::cerr << "quillo-compile-model: " << arguments.error() << "\n" << usage;
        // Exit code 2 is kept for command-line errors; a missing checkpoint or a failed compile
        // exits 1, and success exits 0.
        return 2;
    }
    // The error_code overload does not throw, so a path that cannot be checked reports "not found"
    // like a missing one.
    if (std::error_code error; !std::filesystem::exists(arguments->checkpoint, error)) {
        std::cerr << "quillo-compile-model: " << arguments->checkpoint.string() << ": not found\n";
        return 1;
    }
    const auto cpu = quillo::ml::cpuCapabilities();
    // An explicit --precision always wins; only without it does preferredPrecision choose from the
    // detected CPU capabilities.
    const auto precision = arguments->precision.value_or(quillo::ml::preferredPrecision(cpu));
    std::cerr << "precision: " << quillo::ml::precisionName(precision)
              << (arguments->precision ? " (as asked)" : " (the fastest this CPU runs natively)")
              << "; CPU instructions: " << cpu.isaName << "\n";
    // A precision the CPU lacks native instructions for is only warned about; compiling goes ahead
    // with it.
    if (!quillo::ml::runsNatively(precision, cpu)) {
        std::cerr << "note: this CPU has no native " << quillo::ml::precisionName(precision)
                  << " instructions; the set will run here, but slower than fp32 would\n";
    }
    // Progress is drawn only when standard error is a terminal, so a redirected log gets no
    // carriage-return lines.
    const bool terminal = ::isatty(STDERR_FILENO) != 0;
    // -1 means nothing has been drawn yet; after compiling, it also tells whether a progress line
    // needs ending.
    int shown = -1;
    const auto progress = [&](double fraction) {
        // Truncated to a whole percent and redrawn only on change: 0.421 and 0.429 both give 42,
        // so "42%" is written once.
        const int percent = static_cast<int>(fraction * 100.0);
        if (terminal && percent != shown) {
            shown = percent;
            std::cerr << "\rcompiling… " << percent << "%" << std::flush;
        }
    };
    const auto compiled = quillo::ml::ModelCompiler::compile(
        arguments->checkpoint, arguments->output, progress, precision);
    // Ends the carriage-return progress line so the result or error message starts on a line of
    // its own.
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
