// quillo-models run as a user would, against a hub on 127.0.0.1.
#include "ml/Precision.hpp"
#include "speech/Hub/Repo.hpp"
#include "speech/support/HubTestSupport.hpp"
#include "speech/support/LegacyModelSet.hpp"
#include "speech/support/TestHub.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>

namespace quillo::test {
namespace {

namespace fs = std::filesystem;

// status stays -1 when the command cannot be started or does not exit normally.
struct Run {
    int status = -1;
    std::string output; // standard output and standard error
};

// Runs the built CLI through the shell with standard error folded into standard output, so both
// streams land in one string in the order they were written.
Run quilloModels(const std::string& arguments) {
    const std::string command =
        std::string(QUILLO_BINARY_DIR) + "/cli/quillo-models " + arguments + " 2>&1";
    Run run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return run;
    }
    std::array<char, 4096> buffer{};
    // fgets reads at most 4095 characters per call. A longer line arrives in pieces, and the
    // appends join it back.
    while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) {
        run.output += buffer.data();
    }
    const int status = ::pclose(pipe);
    // Only a normal exit yields its status code; death by a signal leaves -1.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST(QuilloModelsCliTest, DownloadsIntoTheApplicationsFolderPrintsItAndDeletesIt) {
    // The local hub serves the tiny checkpoint under the parakeet repository's remote path.
    TestHub hub(speech::repoRemotePath(speech::Repo::parakeet));
    hub.addFile("parakeet-tdt-tiny.nemo", TestHub::readFile(tinyCheckpoint()));
    const auto hubEnv = hubEnvironment(hub.baseUrl());
    TemporaryFolder data;
    // Pointing XDG_DATA_HOME at a temporary folder fixes where models go, as the expected folder
    // path spells out.
    const ScopedEnvironment env{{"XDG_DATA_HOME", data.path().string()}};
    const fs::path folder = data.path() / "Quillo/models/parakeet-tdt-0.6b-v3";

    // path prints the folder and one newline even before anything has been downloaded.
    const auto path = quilloModels("path");
    EXPECT_EQ(path.status, 0);
    EXPECT_EQ(path.output, folder.string() + "\n");

    const auto download = quilloModels("download");
    EXPECT_EQ(download.status, 0) << download.output;
    // The success message names the folder. The encoder header and vocabulary file show that the
    // model was compiled in place.
    EXPECT_NE(download.output.find("The speech model is ready in " + folder.string()),
              std::string::npos)
        << download.output;
    EXPECT_TRUE(fs::exists(folder / "encoder/header.bin"));
    EXPECT_TRUE(fs::exists(folder / "vocabulary.json"));
    // The download compiles at the fastest precision this CPU runs natively, and says so.
    const auto preferred = std::string(ml::precisionName(ml::preferredPrecision()));
    // Verbose output puts the precision on the line after the folder. It also names the CPU's
    // fastest native precision, and both must equal preferredPrecision here.
    const auto verbose = quilloModels("path --verbose");
    EXPECT_EQ(verbose.status, 0);
    EXPECT_NE(verbose.output.find(folder.string() + "\nprecision: " + preferred + "\n"),
              std::string::npos)
        << verbose.output;
    EXPECT_NE(verbose.output.find("fastest native precision: " + preferred), std::string::npos);

    const auto removed = quilloModels("delete");
    EXPECT_EQ(removed.status, 0);
    // delete names the removed folder and leaves nothing behind.
    EXPECT_EQ(removed.output, "Deleted " + folder.string() + "\n");
    EXPECT_FALSE(fs::exists(folder));
}

// A set an earlier Quillo installed under the older names is found, renamed in place and used:
// nothing is fetched (the hub holds nothing).
TEST(QuilloModelsCliTest, AnOlderInstallIsRenamedNotDownloadedAgain) {
    TestHub hub(speech::repoRemotePath(speech::Repo::parakeet));
    const auto hubEnv = hubEnvironment(hub.baseUrl());
    TemporaryFolder data;
    const ScopedEnvironment env{{"XDG_DATA_HOME", data.path().string()}};
    // The older install lives under "ai.models" with a "-coreml" suffix. It is filled with the
    // compiled tiny set and then given the legacy file names.
    const auto older = data.path() / "Quillo/ai.models/parakeet-tdt-0.6b-v3-coreml";
    fs::create_directories(older.parent_path());
    fs::copy(compiledTinySet(), older, fs::copy_options::recursive);
    renameToLegacyNames(older);
    const fs::path folder = data.path() / "Quillo/models/parakeet-tdt-0.6b-v3";

    // Merely asking for the path finds the legacy set, moves it to the current folder and removes
    // the old parent folder.
    const auto path = quilloModels("path --verbose");
    EXPECT_EQ(path.status, 0) << path.output;
    EXPECT_NE(path.output.find(folder.string() + "\nprecision: "), std::string::npos)
        << path.output;
    EXPECT_EQ(path.output.find("no speech model is installed"), std::string::npos) << path.output;
    EXPECT_TRUE(fs::exists(folder / "encoder/header.bin"));
    EXPECT_TRUE(fs::exists(folder / "vocabulary.json"));
    EXPECT_FALSE(fs::exists(data.path() / "Quillo/ai.models"));

    const auto download = quilloModels("download");
    EXPECT_EQ(download.status, 0) << download.output;
    // The hub holds nothing and records no request, so the download must have been met by the
    // renamed set.
    EXPECT_TRUE(hub.requests().empty());
}

TEST(QuilloModelsCliTest, ReportsFailuresWithTheirReasonAndStatus) {
    TestHub hub(speech::repoRemotePath(speech::Repo::parakeet)); // holds nothing
    const auto hubEnv = hubEnvironment(hub.baseUrl());
    TemporaryFolder data;
    const ScopedEnvironment env{{"XDG_DATA_HOME", data.path().string()}};

    // A download from an empty hub exits with status 1. The message gives the CLI's name, the
    // target folder, the underlying reason and the next step to take.
    const auto download = quilloModels("download");
    EXPECT_EQ(download.status, 1);
    EXPECT_NE(download.output.find("quillo-models: "), std::string::npos) << download.output;
    const fs::path folder = data.path() / "Quillo/models/parakeet-tdt-0.6b-v3";
    EXPECT_NE(download.output.find("could not download the speech model into " + folder.string() +
                                   ": Model file not found: "),
              std::string::npos)
        << download.output;
    EXPECT_NE(download.output.find("then run quillo-models download again"), std::string::npos)
        << download.output;
    // Plain words, no engine log lines, and no empty folders left behind.
    EXPECT_EQ(download.output.find("] [Quillo."), std::string::npos) << download.output;
    // A failed download leaves the data folder completely empty.
    EXPECT_TRUE(fs::is_empty(data.path())) << "left " << (data.path() / "Quillo").string();

    // Without a model, path --verbose still exits 0 and says how to install one.
    const auto nothing = quilloModels("path --verbose");
    EXPECT_EQ(nothing.status, 0);
    EXPECT_NE(nothing.output.find("no speech model is installed here (to install it, run: "
                                  "quillo-models download)"),
              std::string::npos)
        << nothing.output;
    EXPECT_FALSE(fs::exists(data.path() / "Quillo")); // looking creates nothing

    // An unknown command exits with status 2 and prints the usage line.
    const auto unknown = quilloModels("fetch");
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.output.find("usage: quillo-models"), std::string::npos);
}

} // namespace
} // namespace quillo::test
