// Fetching the model set from a hub served on 127.0.0.1.
#include "speech/Hub/DownloadCancellation.hpp"
#include "speech/Hub/DownloadUtils.hpp"
#include "speech/Hub/ModelRegistry.hpp"
#include "speech/Hub/PartialDownload.hpp"
#include "speech/ModelSet/ModelNames.hpp"
#include "speech/support/HubTestSupport.hpp"
#include "speech/support/LegacyModelSet.hpp"
#include "speech/support/TestHub.hpp" // httplib before anything that may pull in X11

#include <gtest/gtest.h>

namespace quillo::speech {
namespace {

namespace fs = std::filesystem;
using test::TestHub;

// Fixture that serves the parakeet repository from a local hub and points the environment at its
// base URL. Members are initialised in declaration order, so hub must stay declared before
// environment, which reads hub.baseUrl().
class HubDownloadTest : public ::testing::Test {
protected:
    HubDownloadTest()
        : hub(repoRemotePath(Repo::parakeet)), environment(test::hubEnvironment(hub.baseUrl())) {}

    fs::path repositoryFolder() const { return base.path() / repoFolderName(Repo::parakeet); }

    // Every test fetches the same repository into base, so repositoryFolder() is where results
    // appear.
    Expected<void, DownloadError> download() {
        return DownloadUtils::downloadRepo(Repo::parakeet, base.path(), std::nullopt);
    }

    // As a mirror of compiled sets serves them: under the names sets had before Quillo named
    // its own files.
    void serveCompiledSet() {
        // The compiled tiny set is copied into mirror/set and renamed to the older names before it
        // is served. The extra files check filtering: README.md must not be stored, config.json
        // and notes.txt must be, and the spaced name checks URL encoding.
        const auto legacy = mirror.path() / "set";
        fs::copy(test::compiledTinySet(), legacy, fs::copy_options::recursive);
        test::renameToLegacyNames(legacy);
        hub.addTree(legacy);
        hub.addFile("README.md", "# not for us");
        hub.addFile("config.json", "{}");
        hub.addFile("notes.txt", "notes");
        hub.addFile("Encoder.mlmodelc/notes with space.txt", "spaced");
    }

    TestHub hub;
    test::ScopedEnvironment environment;
    test::TemporaryFolder base;
    test::TemporaryFolder mirror;
};

TEST_F(HubDownloadTest, FetchesTheCompiledSetAndOnlyListsWhenEverythingIsPresent) {
    serveCompiledSet();
    ASSERT_TRUE(download());

    // Stored under Quillo's own names, byte for byte.
    for (const auto& name : ModelNames::getRequiredModelNames(Repo::parakeet, std::nullopt)) {
        EXPECT_EQ(TestHub::readFile(repositoryFolder() / name / "header.bin"),
                  TestHub::readFile(test::compiledTinySet() / name / "header.bin"))
            << name;
    }
    // None of the older names may remain after the rename.
    for (const auto& name : ModelNames::LegacyASR::requiredModels()) {
        EXPECT_FALSE(fs::exists(repositoryFolder() / name)) << name;
    }
    EXPECT_EQ(TestHub::readFile(repositoryFolder() / "vocabulary.json"),
              TestHub::readFile(test::compiledTinySet() / "vocabulary.json"));
    EXPECT_FALSE(fs::exists(repositoryFolder() / "parakeet_vocab.json"));
    EXPECT_TRUE(fs::exists(repositoryFolder() / "config.json"));
    EXPECT_TRUE(fs::exists(repositoryFolder() / "notes.txt"));
    EXPECT_FALSE(fs::exists(repositoryFolder() / "README.md"));
    // Asked for percent-encoded, stored under the plain name.
    EXPECT_EQ(TestHub::readFile(repositoryFolder() / "encoder/notes with space.txt"), "spaced");
    // Requests of the first fetch are recorded so the second fetch's requests can be picked out
    // after them.
    const auto first = hub.requests();
    EXPECT_TRUE(std::any_of(first.begin(), first.end(), [](const auto& request) {
        return request.target.ends_with("/Encoder.mlmodelc/notes%20with%20space.txt");
    }));
    // Files named .download are in-progress transfers; none may remain after success.
    for (const auto& entry : fs::recursive_directory_iterator(repositoryFolder())) {
        EXPECT_FALSE(entry.path().filename().string().ends_with(".download")) << entry.path();
    }

    // With every file already present, the second fetch must only list, sending no file requests
    // outside /api/models/.
    ASSERT_TRUE(download());
    const auto all = hub.requests();
    for (auto request = all.begin() + static_cast<long>(first.size()); request != all.end();
         ++request) {
        EXPECT_TRUE(request->target.starts_with("/api/models/")) << request->target;
    }
}

// One injected failure. The fault is applied to the first request whose path ends with where, and
// the error description must start with the given prefix.
struct FailureCase {
    const char* name;
    const char* where; // path suffix that fails
    TestHub::Fault fault;
    DownloadError::Kind kind;
    const char* description; // prefix
};

class HubFailureTest : public HubDownloadTest, public ::testing::WithParamInterface<FailureCase> {};

// failNext arms the fault before download() runs, so the first matching request meets it.
TEST_P(HubFailureTest, ReportsTheHubsAnswer) {
    serveCompiledSet();
    hub.failNext(GetParam().where, GetParam().fault);
    const auto result = download();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), GetParam().kind);
    EXPECT_TRUE(result.error().description().starts_with(GetParam().description))
        << result.error().description();
    // A fetch that placed nothing leaves no empty folder that would read as an installed set.
    if (std::string_view(GetParam().where) == "tree/main") {
        EXPECT_FALSE(fs::exists(repositoryFolder()));
    }
    // Nothing half-written is left looking whole.
    if (fs::exists(repositoryFolder())) {
        for (const auto& entry : fs::recursive_directory_iterator(repositoryFolder())) {
            EXPECT_FALSE(entry.path().filename().string().ends_with(".download"));
        }
    }
}

// 429 and 503 both map to rateLimited, 404 maps to downloadFailed, a non-JSON listing maps to
// systemFailure, and an error object in the listing maps to modelNotFound. The cut-halfway case
// has an empty prefix, so any description passes.
INSTANTIATE_TEST_SUITE_P(
    Answers, HubFailureTest,
    ::testing::Values(
        FailureCase{"ListingRateLimited",
                    "tree/main",
                    {429, "{}", false},
                    DownloadError::Kind::rateLimited,
                    "Hugging Face rate limit encountered: Rate limited while listing files"},
        FailureCase{"ListingUnavailable",
                    "tree/main",
                    {503, "{}", false},
                    DownloadError::Kind::rateLimited,
                    "Hugging Face rate limit encountered: Rate limited while listing files"},
        FailureCase{"FileRateLimited",
                    "Decoder.mlmodelc/coremldata.bin",
                    {429, "slow", false},
                    DownloadError::Kind::rateLimited,
                    "Hugging Face rate limit encountered: Rate limited while downloading "
                    "Decoder.mlmodelc/coremldata.bin"},
        FailureCase{"FileUnavailable",
                    "Decoder.mlmodelc/coremldata.bin",
                    {503, "", false},
                    DownloadError::Kind::rateLimited,
                    "Hugging Face rate limit encountered: Rate limited while downloading "
                    "Decoder.mlmodelc/coremldata.bin"},
        FailureCase{"FileMissing",
                    "Decoder.mlmodelc/coremldata.bin",
                    {404, "{}", false},
                    DownloadError::Kind::downloadFailed,
                    "Failed to download Decoder.mlmodelc/coremldata.bin: "},
        FailureCase{"ListingNotJson",
                    "tree/main",
                    {200, "<html>busy</html>", false},
                    DownloadError::Kind::systemFailure,
                    "[json.exception.parse_error"},
        FailureCase{"ListingErrorObject",
                    "tree/main",
                    {200, R"({"error":"Repository not found"})", false},
                    DownloadError::Kind::modelNotFound,
                    "Model file not found: decoder"},
        FailureCase{"FileCutHalfway",
                    "Decoder.mlmodelc/coremldata.bin",
                    {200, "", true},
                    DownloadError::Kind::systemFailure,
                    ""}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// Token precedence is HF_TOKEN, then HUGGING_FACE_HUB_TOKEN, then HUGGINGFACEHUB_API_TOKEN. No
// token at all gives an empty Authorization header, and requests to the content store never carry
// one.
TEST_F(HubDownloadTest, SendsTheFirstTokenPresentAndNeverToAnotherHost) {
    struct Case {
        std::optional<std::string> hf, hub, api;
        std::string expected;
    };
    const Case cases[] = {
        {"one", "two", "three", "Bearer one"},
        {std::nullopt, "two", "three", "Bearer two"},
        {std::nullopt, std::nullopt, "three", "Bearer three"},
        {std::nullopt, std::nullopt, std::nullopt, ""},
    };
    hub.addFile("config.json", "{}");
    // Downloads are answered with a redirect to a content store, and requests that reach it are
    // flagged contentStore.
    hub.redirectDownloads(true);
    for (const auto& c : cases) {
        const test::ScopedEnvironment tokens{{"HF_TOKEN", c.hf},
                                             {"HUGGING_FACE_HUB_TOKEN", c.hub},
                                             {"HUGGINGFACEHUB_API_TOKEN", c.api}};
        // Removing the folder makes each case fetch config.json again, so every case sends file
        // requests.
        fs::remove_all(repositoryFolder());
        const auto before = hub.requests().size();
        (void)download(); // fails: the hub holds no model set
        const auto requests = hub.requests();
        // Each case must send at least three new requests, so the authorization check covers more
        // than the listing.
        ASSERT_GT(requests.size(), before + 2);
        for (auto request = requests.begin() + static_cast<long>(before); request != requests.end();
             ++request) {
            EXPECT_EQ(request->authorization, request->contentStore ? "" : c.expected)
                << request->target;
        }
        // The last request of each case is the redirected file fetch, which shows that the
        // redirect was followed without the token.
        EXPECT_TRUE(requests.back().contentStore);
        EXPECT_EQ(TestHub::readFile(repositoryFolder() / "config.json"), "{}");
    }
}

TEST_F(HubDownloadTest, CompilesACheckpointAndResumesACutTransfer) {
    hub.addFile("README.md", "# checkpoint only");
    hub.addFile("parakeet-tdt-tiny.nemo", TestHub::readFile(test::tinyCheckpoint()));
    hub.redirectDownloads(true);
    // The cut fault stops the checkpoint transfer partway, leaving a .part file in the
    // partial-download folder.
    hub.failNext("parakeet-tdt-tiny.nemo", {200, "", true});

    const auto broken = download();
    ASSERT_FALSE(broken);
    const auto part =
        PartialDownload::folder(base.path(), Repo::parakeet) / "parakeet-tdt-tiny.nemo.part";
    const auto half = fs::file_size(part);
    // The hub cuts at half the file, using integer division.
    EXPECT_EQ(half, fs::file_size(test::tinyCheckpoint()) / 2);

    // The recovery step of a load removes the repository folder; the partial file is beside it.
    fs::remove_all(repositoryFolder());
    // download() is called a second time only to build the failure message, and only when the
    // assertion fails.
    ASSERT_TRUE(download()) << download().error().description();
    const auto requests = hub.requests();
    // An open-ended range starting at the partial size means the resumed request asks only for the
    // missing bytes.
    EXPECT_EQ(requests.back().range, "bytes=" + std::to_string(half) + "-");
    EXPECT_TRUE(requests.back().contentStore);
    for (const auto& name : ModelNames::getRequiredModelNames(Repo::parakeet, std::nullopt)) {
        EXPECT_EQ(TestHub::readFile(repositoryFolder() / name / "header.bin"),
                  TestHub::readFile(test::compiledTinySet() / name / "header.bin"));
    }
    EXPECT_TRUE(fs::exists(repositoryFolder() / "vocabulary.json"));
    // After success the partial-download folder is removed entirely.
    EXPECT_FALSE(fs::exists(PartialDownload::folder(base.path(), Repo::parakeet)));
}

TEST_F(HubDownloadTest, ADamagedCheckpointIsDroppedSoTheNextAttemptFetchesItAgain) {
    hub.addFile("broken.nemo", "this is not a tar archive");
    const auto result = download();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().description().starts_with("Failed to download broken.nemo: "));
    // The damaged checkpoint must not stay in the partial folder, or a later attempt could resume
    // from it.
    EXPECT_FALSE(fs::exists(PartialDownload::folder(base.path(), Repo::parakeet) / "broken.nemo"));
}

TEST_F(HubDownloadTest, ACancelledDownloadStopsAtOnce) {
    serveCompiledSet();
    const auto flag = DownloadCancellation::makeFlag();
    // The flag is set before the Scope installs it, so download() must fail before sending any
    // request.
    flag->store(true);
    const DownloadCancellation::Scope scope(flag);
    const auto result = download();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), DownloadError::Kind::systemFailure);
    EXPECT_TRUE(hub.requests().empty());
}

} // namespace
} // namespace quillo::speech
