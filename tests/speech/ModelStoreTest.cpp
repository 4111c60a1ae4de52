// The speech model set on disk: the vocabulary rules, what an incomplete or damaged folder gives
// when loaded (an error, never a repair) and when downloaded again (one repair of model folders).

#include "speech/ModelSet/ModelStore.hpp"

#include "AudioTestFiles.hpp"
#include "SpeechEngineFixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace quillo::speech {
namespace {

namespace fs = std::filesystem;
const std::string v3Folder = repoFolderName(Repo::parakeet);

// A copy of the compiled tiny set in a fresh base folder.
struct SetCopy {
    testing::TempDir base;
    fs::path folder = base / v3Folder;
    SetCopy() { fs::copy(testing::compiledTinySet(), folder, fs::copy_options::recursive); }
};

void writeText(const fs::path& file, const std::string& text) {
    std::ofstream(file) << text;
}

TEST(ModelSet, VocabularyKeepsDecimalIdsOfAnObjectOfStrings) {
    struct Case {
        const char* json;
        TokenMap expected;
    } cases[] = {
        {R"({"0": "a", "1": "▁b", "x": "c"})", {{0, "a"}, {1, "▁b"}}},
        {R"({"+7": "p", "-2": "m", "3.5": "f", " 4": "s", "": "e"})", {{7, "p"}, {-2, "m"}}},
        {R"(["a", "b"])", {}},
        {R"({"0": "a", "1": 5})", {}},
        {R"("text")", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(ModelSet::parseTokenMap(c.json), c.expected);
    }
}

TEST(ModelStore, VocabularyProblemsFailWithoutTouchingTheFolder) {
    SetCopy set;
    const ModelStore store(set.folder);
    fs::remove(set.folder / "vocabulary.json");
    EXPECT_FALSE(store.isInstalled());
    auto missing = store.load();
    ASSERT_FALSE(missing.hasValue());
    EXPECT_EQ(missing.error().kind(), ModelSetError::Kind::fileNoSuchFile);
    EXPECT_EQ(missing.error().description(), "the speech model's vocabulary is missing from " +
                                                 set.folder.string() +
                                                 "; download the model again from Settings");
    EXPECT_TRUE(fs::exists(set.folder / "encoder" / "header.bin"));

    writeText(set.folder / "vocabulary.json", "{\"0\": ");
    auto broken = store.load();
    ASSERT_FALSE(broken.hasValue());
    EXPECT_NE(broken.error().description().find("is not a vocabulary"), std::string::npos)
        << broken.error().description();
    EXPECT_TRUE(fs::exists(set.folder / "encoder" / "header.bin"));

    writeText(set.folder / "vocabulary.json", "[\"a\"]");
    auto array = store.load();
    ASSERT_TRUE(array.hasValue());
    EXPECT_TRUE(array->tokenMap.empty());

    // A broken piece-type file beside the vocabulary is refused with its reason.
    writeText(set.folder / "vocabulary.json", "{}");
    writeText(set.folder / "pieces.json", "{\"piece_types\": [1]}");
    auto pieces = store.load();
    ASSERT_FALSE(pieces.hasValue());
    EXPECT_EQ(pieces.error().description(),
              "Failed to load ASR models: " + (set.folder / "pieces.json").string() +
                  ": \"piece_types\" and \"piece_scores\" must be arrays of one length");
}

// The tokenizer is optional: a set compiled before it was kept still loads, without one; a
// damaged one is refused with its reason, like the other files beside the vocabulary.
TEST(ModelStore, TokenizerIsLoadedWhenThereAndOptional) {
    SetCopy set;
    const ModelStore store(set.folder);
    auto models = store.load();
    ASSERT_TRUE(models.hasValue()) << models.error().description();
    ASSERT_NE(models->tokenizer, nullptr);
    EXPECT_EQ(models->tokenizer->encode("the"), std::vector<int>{3});

    const auto file = set.folder / "tokenizer.model";
    fs::resize_file(file, fs::file_size(file) / 2);
    auto damaged = store.load();
    ASSERT_FALSE(damaged.hasValue());
    EXPECT_EQ(damaged.error().kind(), ModelSetError::Kind::loadingFailed);
    EXPECT_NE(damaged.error().description().find(file.string() + ": tokenizer model: "),
              std::string::npos)
        << damaged.error().description();

    fs::remove(file);
    auto older = store.load();
    ASSERT_TRUE(older.hasValue()) << older.error().description();
    EXPECT_EQ(older->tokenizer, nullptr);
    EXPECT_FALSE(older->tokenMap.empty());
}

// Downloading over a damaged set repairs it: without a reachable hub the repair's fetch cannot
// succeed, so the damaged folder is removed and the second attempt's failure is the answer.
TEST(ModelStore, DownloadRemovesADamagedSetOnceAndTheSecondAttemptDecides) {
    struct Case {
        const char* name;
        void (*damage)(const fs::path& folder);
    } cases[] = {
        {"missing header.bin",
         [](const fs::path& folder) { fs::remove(folder / "decoder" / "header.bin"); }},
        {"model path is a file",
         [](const fs::path& folder) {
             fs::remove_all(folder / "joint");
             writeText(folder / "joint", "x");
         }},
        {"weights cut short",
         [](const fs::path& folder) {
             for (const auto& entry : fs::directory_iterator(folder / "encoder")) {
                 if (entry.path().filename() != "header.bin") {
                     fs::resize_file(entry.path(), 100);
                 }
             }
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetCopy set;
        c.damage(set.folder);
        const ModelStore store(set.folder);
        ASSERT_FALSE(store.load().hasValue());
        EXPECT_TRUE(fs::exists(set.folder)) << "loading never repairs";
        auto downloaded = store.download();
        ASSERT_FALSE(downloaded.hasValue());
        EXPECT_EQ(downloaded.error().kind(), ModelSetError::Kind::download);
        EXPECT_FALSE(fs::exists(set.folder));
    }
}

// A file that exists but cannot be read says nothing about its bytes: the failure is reported
// and the gigabytes stay (as for the runtime running out of memory).
TEST(ModelStore, AFailureOfWholeFilesKeepsTheFolder) {
    SetCopy set;
    const auto weights = set.folder / "encoder" / "weights.bin";
    fs::remove(weights);
    fs::create_directory(weights); // there, but no mapping can be made of it
    const ModelStore store(set.folder);
    auto models = store.load();
    ASSERT_FALSE(models.hasValue());
    EXPECT_EQ(models.error().kind(), ModelSetError::Kind::model);
    ASSERT_TRUE(store.download().hasValue()); // nothing to fetch: the files are all there
    EXPECT_TRUE(fs::exists(set.folder / "decoder" / "header.bin"));
}

TEST(ModelStore, ValidationNamesMissingAndDamagedFilesAndLoadingNeverRepairs) {
    struct Case {
        const char* name;
        void (*damage)(const fs::path& folder);
        ModelSetError::Kind kind;
    } cases[] = {
        {"whole", [](const fs::path&) {}, ModelSetError::Kind::model},
        {"missing model", [](const fs::path& f) { fs::remove_all(f / "decoder"); },
         ModelSetError::Kind::fileNoSuchFile},
        {"missing vocabulary", [](const fs::path& f) { fs::remove(f / "vocabulary.json"); },
         ModelSetError::Kind::fileNoSuchFile},
        {"header of another format",
         [](const fs::path& f) { writeText(f / "joint" / "header.bin", "x"); },
         ModelSetError::Kind::fileReadCorruptFile},
        {"weights cut short",
         [](const fs::path& f) { fs::resize_file(f / "encoder" / "weights.bin", 64); },
         ModelSetError::Kind::fileReadCorruptFile},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetCopy set;
        c.damage(set.folder);
        const ModelStore store(set.folder / "");
        EXPECT_EQ(store.folder(), set.folder);
        const bool whole = std::string_view(c.name) == "whole";
        auto valid = store.validate();
        EXPECT_EQ(valid.hasValue(), whole);
        auto models = store.load();
        EXPECT_EQ(models.hasValue(), whole);
        if (whole) {
            ASSERT_TRUE(models.hasValue()) << models.error().description();
            EXPECT_EQ(ModelStore::recognitionConfig(*models).tdtConfig.blankId, 96);
        } else {
            ASSERT_FALSE(valid.hasValue());
            EXPECT_EQ(valid.error().kind(), c.kind) << valid.error().description();
        }
        EXPECT_TRUE(fs::exists(set.folder)) << "loading never deletes";
    }
}

TEST(ModelStore, DownloadOfACompleteSetFetchesNothing) {
    SetCopy set;
    const ModelStore store(set.folder);
    ASSERT_TRUE(store.download().hasValue());
    EXPECT_TRUE(store.isInstalled());
    EXPECT_EQ(store.precisionName(), "fp32");
}

} // namespace
} // namespace quillo::speech
