// quillo-models: the on-device model set from a terminal.
//   quillo-models download   fetch (and compile) the set into Quillo's model folder
//   quillo-models path [--verbose]  print that folder (and the set's precision, this CPU's)
//   quillo-models delete     remove it

#include "ml/Compiled/CompiledModel.hpp"
#include "ml/Precision.hpp"
#include "speech/Hub/DownloadCancellation.hpp"
#include "speech/Hub/PartialDownload.hpp"
#include "speech/Hub/Repo.hpp"
#include "speech/ModelSet/ModelNames.hpp"
#include "speech/ModelSet/ModelSetMigration.hpp"
#include "speech/ModelSet/ModelStore.hpp"
#include "speech/System/AppLogger.hpp"
#include "speech/System/EmptyFolders.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <future>
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>

namespace {

namespace fs = std::filesystem;
using quillo::speech::Repo;

// Shown for --help or -h, and after every command-line problem reported by commandLineProblem.
constexpr std::string_view usage =
    "usage: quillo-models download | path [--verbose] | delete\n"
    "  download  fetch the speech model set from the model hub (REGISTRY_URL, HF_TOKEN)\n"
    "            and prepare it in Quillo's model folder; run again to resume\n"
    "  path      print the model folder; --verbose adds the precision the set was\n"
    "            compiled at and the one this CPU runs fastest\n"
    "  delete    remove the model folder and any partial download\n";

// The application's model folder, the one it loads from, with a set installed under older names
// renamed into it first.
fs::path modelFolder() {
    const auto& store = quillo::speech::ModelStore::application();
    (void)store.migrate(); // a failure is logged; the set keeps the names it has
    return store.folder();
}

// The partial download sits under the model folder's parent, keyed by the parakeet repo. Each call
// goes through modelFolder, so it runs migrate again.
fs::path partialFolder() {
    return quillo::speech::PartialDownload::folder(modelFolder().parent_path(), Repo::parakeet);
}

// Adds up regular-file sizes recursively. A missing folder or any iteration error ends the walk,
// returning what was counted so far, so a folder that is not there yet counts as 0.
std::uintmax_t bytesUnder(const fs::path& folder) {
    std::uintmax_t total = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        if (it->is_regular_file(error)) {
            total += it->file_size(error);
        }
    }
    return total;
}

// Shared with the signal handler. download creates it before installing the handlers and hands the
// same flag to the worker thread's cancellation scope.
quillo::speech::DownloadCancellation::Flag interrupted;

// Only sets the flag. The download sees it through its cancellation scope, and download() reports
// the interruption after the worker returns.
extern "C" void onInterrupt(int) {
    interrupted->store(true);
}

// A .nemo file in the partial folder is what switches the progress line from downloading to
// compiling.
bool checkpointIsWhole() {
    std::error_code error;
    for (fs::directory_iterator it(partialFolder(), error), end; !error && it != end;
         it.increment(error)) {
        if (it->path().extension() == ".nemo") {
            return true;
        }
    }
    return false;
}

void showProgress() {
    // Counts both folders, in megabytes of 10^6 bytes: 12,345,678 bytes prints "12.3 MB".
    const double megabytes =
        static_cast<double>(bytesUnder(modelFolder()) + bytesUnder(partialFolder())) / 1e6;
    if (checkpointIsWhole()) {
        // The trailing spaces blank out the rest of the longer downloading line that the carriage
        // return is drawn over.
        std::fprintf(stderr, "\rcompiling…                           ");
    } else {
        std::fprintf(stderr, "\rdownloading… %.1f MB          ", megabytes);
    }
    std::fflush(stderr);
}

int download() {
    // A fresh flag for each call. It has to exist before the handlers are installed, since
    // onInterrupt dereferences it.
    interrupted = quillo::speech::DownloadCancellation::makeFlag();
    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);
    const fs::path folder = modelFolder();
    // The download runs on its own thread so the main thread can poll every 500 ms and draw
    // progress. The flag is captured by value for the worker's scope.
    auto fetch = std::async(std::launch::async, [folder, flag = interrupted] {
        const quillo::speech::DownloadCancellation::Scope scope(flag);
        return quillo::speech::ModelStore(folder).download();
    });
    const bool terminal = ::isatty(STDERR_FILENO) != 0;
    while (fetch.wait_for(std::chrono::milliseconds(500)) != std::future_status::ready) {
        if (terminal) {
            showProgress();
        }
    }
    if (terminal) {
        // Blanks the progress line with 40 spaces and returns to the start of the line.
        std::fprintf(stderr, "\r%*s\r", 40, "");
    }
    const auto result = fetch.get();
    // Checked before the result, so a cancelled download exits 130 (128 + SIGINT, as shells
    // report) whatever its result says.
    if (interrupted->load()) {
        std::cerr << "quillo-models: download interrupted; run it again to resume\n";
        return 130;
    }
    if (!result) {
        // Quillo / models / the set: none is left behind empty.
        quillo::speech::removeEmptyFolders(folder,
                                           folder.parent_path().parent_path().parent_path());
        std::cerr << "quillo-models: could not download the speech model into " << folder.string()
                  << ": " << result.error().description()
                  << "\nquillo-models: check the network connection (and REGISTRY_URL if set), "
                     "then run quillo-models download again\n";
        return 1;
    }
    std::cout << "The speech model is ready in " << folder.string() << "\n";
    return 0;
}

int remove() {
    std::error_code error;
    // Decided before anything is removed, so the final message can tell "Deleted" from "Nothing to
    // delete at".
    const bool existed = fs::exists(modelFolder(), error) || fs::exists(partialFolder(), error);
    fs::remove_all(modelFolder(), error);
    // The partial folder is removed only when the model folder went without error, and either
    // failure is reported under the model folder's path.
    if (!error) {
        fs::remove_all(partialFolder(), error);
    }
    if (error) {
        std::cerr << "quillo-models: could not delete " << modelFolder().string() << ": "
                  << error.message() << "\n";
        return 1;
    }
    std::cout << (existed ? "Deleted " : "Nothing to delete at ") << modelFolder().string() << "\n";
    return 0;
}

} // namespace

// The set's encoder precision beside what this CPU computes natively.
void describePrecision(const fs::path& folder) {
    const auto cpu = quillo::ml::cpuCapabilities();
    const auto preferred = quillo::ml::preferredPrecision(cpu);
    namespace Names = quillo::speech::ModelNames;
    // Given both the current and the legacy encoder name, so a set still under the older name is
    // described too.
    auto encoder = quillo::ml::CompiledModel::open(quillo::speech::installedEntry(
        folder, Names::ASR::encoderFile, Names::LegacyASR::encoderFile));
    if (!encoder) {
        // A missing encoder suggests downloading; any other open error suggests deleting and then
        // downloading.
        if (encoder.error().kind == quillo::ml::CompiledModelError::Kind::Missing) {
            std::cout << "precision: none, no speech model is installed here (to install it, run: "
                         "quillo-models download)\n";
        } else {
            std::cout << "precision: unknown, the speech model here cannot be read ("
                      << encoder.error().description
                      << "; to replace it, run: quillo-models delete, then quillo-models "
                         "download)\n";
        }
    } else {
        const auto precision = encoder->precision();
        std::cout << "precision: " << quillo::ml::precisionName(precision)
                  << (quillo::ml::runsNatively(precision, cpu)
                          ? ""
                          : " (this CPU lacks its instructions: it runs, slower than fp32)")
                  << "\n";
    }
    std::cout << "CPU instructions: " << cpu.isaName
              << "; fastest native precision: " << quillo::ml::precisionName(preferred) << "\n";
}

// Why the command line cannot be run as given, or an empty string.
std::string commandLineProblem(int argc, char** argv) {
    // Returns the first problem found; main treats an empty string as a command line it can run.
    if (argc < 2) {
        return "no command given";
    }
    const std::string_view command = argv[1];
    if (command != "download" && command != "path" && command != "delete") {
        return command.starts_with("-") ? "unknown option " + std::string(command)
                                        : "unknown command " + std::string(command);
    }
    for (int i = 2; i < argc; ++i) {
        const std::string_view argument = argv[i];
        // Only "path" takes an extra word, and only "--verbose" in third place: "path --verbose
        // --verbose" fails on the second one, and "delete x" fails on x.
        if (command != "path" || argument != "--verbose" || i != 2) {
            return "unexpected " + std::string(argument) + " after " + std::string(command);
        }
    }
    return {};
}

int main(int argc, char** argv) {
    // Failures are reported below in plain words; the engine's own log stays in the journal.
    quillo::speech::AppLogger::setConsoleMirror(false);
    // Help is checked before validation, so "quillo-models bogus -h" still prints the usage and
    // exits 0.
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
            std::cout << usage;
            return 0;
        }
    }
    if (const auto problem = commandLineProblem(argc, argv); !problem.empty()) {
        std::cerr << "quillo-models: " << problem << "\n" << usage;
        return 2;
    }
    const std::string_view command = argv[1];
    if (command == "download") {
        return download();
    }
    if (command == "delete") {
        return remove();
    }
    // After validation only "path" reaches here. argc of 3 can only mean "--verbose", since no
    // other third word passes.
    std::cout << modelFolder().string() << "\n";
    if (argc == 3) {
        describePrecision(modelFolder());
    }
    return 0;
}
