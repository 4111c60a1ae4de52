// The speech model set on disk: where it is read from, the vocabulary rules, and what an
// incomplete or damaged folder gives (one recovery attempt for model folders, none for the
// vocabulary).

#include "speech/ASR/AsrModels.hpp"

#include "AudioTestFiles.hpp"
#include "SpeechEngineFixture.hpp"
#include "speech/DownloadUtils.hpp"
#include "speech/ModelStore.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace quillo::speech {
namespace {

namespace fs = std::filesystem;
// Each SetCopy uses this name, the folder that the loaders look for beside any path they are
// given.
const std::string v3Folder = repoFolderName(Repo::parakeet);

// A copy of the compiled tiny set in a fresh base folder.
struct SetCopy {
    // base is declared first, so it exists before folder is built from it.
    testing::TempDir base;
    fs::path folder = base / v3Folder;
    SetCopy() { fs::copy(testing::compiledTinySet(), folder, fs::copy_options::recursive); }
};

// Replaces the file's contents, and no write error is reported.
void writeText(const fs::path& file, const std::string& text) {
    std::ofstream(file) << text;
}

// Only keys that are whole decimal numbers with an optional sign survive ("3.5", " 4" and "" are
// dropped). One value that is not a string empties the whole result, as does JSON that is not an
// object.
TEST(AsrModels, VocabularyKeepsDecimalIdsOfAnObjectOfStrings) {
    struct Case {
        const char* json;
        Vocabulary expected;
    } cases[] = {
        {R"({"0": "a", "1": "▁b", "x": "c"})", {{0, "a"}, {1, "▁b"}}},
        {R"({"+7": "p", "-2": "m", "3.5": "f", " 4": "s", "": "e"})", {{7, "p"}, {-2, "m"}}},
        {R"(["a", "b"])", {}},
        {R"({"0": "a", "1": 5})", {}},
        {R"("text")", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(AsrModels::parseVocabulary(c.json), c.expected);
    }
}

// Given a path that does not exist beside the set, with a trailing separator, the loader still
// finds the set by its version folder name in the same parent.
TEST(AsrModels, LoadsTheVersionFolderBesideAnyDirectoryItIsGiven) {
    SetCopy set;
    auto models = AsrModels::load(set.base / "some-other-name" / "");
    ASSERT_TRUE(models.hasValue()) << models.error().description();
    EXPECT_EQ(models->vocabulary.size(), 96u);
    EXPECT_EQ(models->version, AsrModelVersion::v3);
    EXPECT_EQ(models->configuration.computeUnits, ml::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(models->preprocessor && models->encoder && models->decoder && models->joint);
    EXPECT_TRUE(AsrModels::modelsExist(set.folder));
}

// A missing vocabulary, truncated JSON and a mismatched pieces file all fail, and the model
// folders stay in place. A JSON array is accepted and gives an empty vocabulary.
TEST(ModelStore, VocabularyProblemsFailWithoutTouchingTheFolder) {
    SetCopy set;
    const ModelStore store(set.folder);
    fs::remove(set.folder / "vocabulary.json");
    EXPECT_FALSE(store.isInstalled());
    auto missing = store.load();
    ASSERT_FALSE(missing.hasValue());
    EXPECT_EQ(missing.error().modelLoadError().kind(), ModelLoadError::Kind::fileNoSuchFile);
    EXPECT_EQ(missing.error().modelLoadError().description(),
              "the speech model's vocabulary is missing from " + set.folder.string() +
                  "; download the model again from Settings");
    EXPECT_TRUE(fs::exists(set.folder / "encoder" / "header.bin"));

    writeText(set.folder / "vocabulary.json", "{\"0\": ");
    auto broken = store.load();
    ASSERT_FALSE(broken.hasValue());
    EXPECT_EQ(broken.error().modelLoadError().kind(), ModelLoadError::Kind::fileReadCorruptFile);
    EXPECT_TRUE(fs::exists(set.folder / "encoder" / "header.bin"));

    writeText(set.folder / "vocabulary.json", "[\"a\"]");
    auto array = store.load();
    ASSERT_TRUE(array.hasValue());
    EXPECT_TRUE(array->vocabulary.empty());

    // A broken piece-type file beside the vocabulary is refused with its reason.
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
    // Halving the tokenizer file makes the load fail, with the file path in the message. Removing
    // the file makes the load succeed without a tokenizer.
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
    EXPECT_EQ(damaged.error().kind(), AsrModelsError::Kind::loadingFailed);
    EXPECT_NE(damaged.error().description().find(file.string() + ": tokenizer model: "),
              std::string::npos)
        << damaged.error().description();

    fs::remove(file);
    auto older = store.load();
    ASSERT_TRUE(older.hasValue()) << older.error().description();
    EXPECT_EQ(older->tokenizer, nullptr);
    EXPECT_FALSE(older->vocabulary.empty());
}

// Without a reachable hub the recovery's fetch cannot succeed: the damaged folder is removed
// and the second attempt's failure is the answer.
TEST(AsrModels, DamagedModelFolderIsRemovedOnceAndTheSecondAttemptDecides) {
    // Each case damages a fresh copy. The single recovery attempt removes the folder and then
    // fails to fetch, so the error kind is download and the folder is gone.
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
        auto models = AsrModels::load(set.folder);
        ASSERT_FALSE(models.hasValue());
        EXPECT_EQ(models.error().kind(), AsrModelsError::Kind::modelFiles);
        EXPECT_EQ(models.error().modelLoadError().kind(), ModelLoadError::Kind::download);
        EXPECT_FALSE(fs::exists(set.folder));
    }
}

// A file that exists but cannot be read says nothing about its bytes: the failure is reported
// and the gigabytes stay (as for the runtime running out of memory).
TEST(AsrModels, AFailureOfWholeFilesKeepsTheFolder) {
    // A directory in place of weights.bin is a whole-file failure of kind model, and the folder is
    // not removed.
    SetCopy set;
    const auto weights = set.folder / "encoder" / "weights.bin";
    fs::remove(weights);
    fs::create_directory(weights); // there, but no mapping can be made of it
    auto models = AsrModels::load(set.folder);
    ASSERT_FALSE(models.hasValue());
    EXPECT_EQ(models.error().modelLoadError().kind(), ModelLoadError::Kind::model);
    EXPECT_TRUE(fs::exists(set.folder / "decoder" / "header.bin"));
}

// validate and load must agree on every case, and neither one deletes. The trailing separator
// given to the store is dropped by folder(). The whole set's blank id of 96 matches the 96
// vocabulary entries counted above.
TEST(ModelStore, ValidationNamesMissingAndDamagedFilesAndLoadingNeverRepairs) {
    struct Case {
        const char* name;
        void (*damage)(const fs::path& folder);
        ModelLoadError::Kind kind;
    } cases[] = {
        {"whole", [](const fs::path&) {}, ModelLoadError::Kind::model},
        {"missing model", [](const fs::path& f) { fs::remove_all(f / "decoder"); },
         ModelLoadError::Kind::fileNoSuchFile},
        {"missing vocabulary", [](const fs::path& f) { fs::remove(f / "vocabulary.json"); },
         ModelLoadError::Kind::fileNoSuchFile},
        {"header of another format",
         [](const fs::path& f) { writeText(f / "joint" / "header.bin", "x"); },
         ModelLoadError::Kind::fileReadCorruptFile},
        {"weights cut short",
         [](const fs::path& f) { fs::resize_file(f / "encoder" / "weights.bin", 64); },
         ModelLoadError::Kind::fileReadCorruptFile},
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
            EXPECT_EQ(valid.error().modelLoadError().kind(), c.kind) << valid.error().description();
        }
        EXPECT_TRUE(fs::exists(set.folder)) << "loading never deletes";
    }
}

// A complete set returns its own folder.
TEST(AsrModels, DownloadOfACompleteSetFetchesNothing) {
    SetCopy set;
    auto folder = AsrModels::download(set.folder);
    ASSERT_TRUE(folder.hasValue());
    EXPECT_EQ(*folder, set.folder);
    EXPECT_TRUE(AsrModels::modelsExist(set.folder));
}

// A path named with the upper-case v2 name is judged by the lower-case folder beside it. Empty
// model folders and an empty vocabulary object are enough for presence.
TEST(AsrModels, PresenceAndConfigurationRules) {
    testing::TempDir base;
    const auto v2 = base / "PARAKEET-TDT-0.6B-V2-COREML";
    fs::create_directories(base / "parakeet-tdt-0.6b-v2");
    for (const auto& name : AsrModels::requiredModelNames()) {
        fs::create_directories(base / "parakeet-tdt-0.6b-v2" / name);
    }
    writeText(base / "parakeet-tdt-0.6b-v2" / "vocabulary.json", "{}");
    EXPECT_TRUE(AsrModels::modelsExist(v2));
    EXPECT_FALSE(AsrModels::modelsExist(base / "other"));

    // The caller's CI value is saved so it can be restored. Only EXPECTs come before the restore,
    // so it always runs.
    const char* ci = std::getenv("CI");
    const std::optional<std::string> savedCi = ci ? std::optional<std::string>(ci) : std::nullopt;
    ::setenv("CI", "", 1);
    // With CI set, even to an empty string, the encoder gets CPU only while the default
    // configuration keeps the neural engine.
    EXPECT_EQ(AsrModels::optimizedConfiguration(ANEOptimizer::ModelType::encoder).computeUnits,
              ml::ComputeUnits::cpuOnly);
    EXPECT_EQ(AsrModels::defaultConfiguration().computeUnits, ml::ComputeUnits::cpuAndNeuralEngine);
    ::unsetenv("CI");
    EXPECT_EQ(AsrModels::optimizedConfiguration(ANEOptimizer::ModelType::joint).computeUnits,
              ml::ComputeUnits::cpuAndNeuralEngine);
    // If CI was not set before the test, it is left unset.
    if (savedCi) {
        ::setenv("CI", savedCi->c_str(), 1);
    }
}

} // namespace
} // namespace quillo::speech
