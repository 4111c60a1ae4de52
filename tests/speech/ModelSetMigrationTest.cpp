// A set installed under the names sets had before Quillo named its own files is renamed in place
// when the store opens it, whatever mix of old and new names it holds, and then loads.

#include "speech/ModelSet/ModelSetMigration.hpp"

#include "AudioTestFiles.hpp"
#include "SpeechEngineFixture.hpp"
#include "speech/ModelSet/ModelNames.hpp"
#include "speech/ModelSet/ModelStore.hpp"
#include "speech/System/DataFolder.hpp"
#include "speech/support/HubTestSupport.hpp"
#include "speech/support/LegacyModelSet.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace quillo::speech {
namespace {

namespace fs = std::filesystem;
using test::LegacyNames;
using test::renameToLegacyNames;

std::string readAll(const fs::path& file) {
    std::ifstream stream(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

// Every file of the set under its new name, with the bytes the compiler wrote, and no old name.
void expectQuilloNames(const fs::path& set) {
    const auto& compiled = testing::compiledTinySet();
    for (const auto& entry : fs::recursive_directory_iterator(compiled)) {
        if (entry.is_regular_file()) {
            const auto relative = fs::relative(entry.path(), compiled);
            EXPECT_EQ(readAll(set / relative), readAll(entry.path())) << relative;
        }
    }
    for (const auto& entry : fs::recursive_directory_iterator(set)) {
        const auto name = entry.path().filename().string();
        EXPECT_TRUE(name.find(".mlmodelc") == std::string::npos && name != "coremldata.bin" &&
                    !name.starts_with("parakeet_"))
            << entry.path();
    }
}

struct Layout {
    const char* name;
    // Places the compiled set, under old names, into the data folder.
    void (*arrange)(const fs::path& data);
};

fs::path legacySetFolder(const fs::path& data) {
    return data / legacyModelsFolderName / legacyRepoFolderName(Repo::parakeet);
}

fs::path setFolder(const fs::path& data) {
    return data / ModelStore::modelsFolderName / repoFolderName(Repo::parakeet);
}

void copySetTo(const fs::path& folder, LegacyNames names) {
    fs::create_directories(folder.parent_path());
    fs::copy(testing::compiledTinySet(), folder, fs::copy_options::recursive);
    renameToLegacyNames(folder, names);
}

const Layout layouts[] = {
    {"old set folder and old names",
     [](const fs::path& data) {
         copySetTo(legacySetFolder(data), {});
         // A checkpoint half downloaded, under the old folder's name.
         const auto partial =
             data / legacyModelsFolderName / (legacyRepoFolderName(Repo::parakeet) + ".partial");
         fs::create_directories(partial);
         std::ofstream(partial / "model.nemo.part") << "half";
     }},
    {"old set folder, new names",
     [](const fs::path& data) {
         copySetTo(legacySetFolder(data), {.networks = false, .headers = false, .files = false});
     }},
    {"old network folders",
     [](const fs::path& data) {
         copySetTo(setFolder(data), {.networks = true, .headers = false, .files = false});
     }},
    {"old header names",
     [](const fs::path& data) {
         copySetTo(setFolder(data), {.networks = false, .headers = true, .files = false});
     }},
    {"old files beside the networks",
     [](const fs::path& data) {
         copySetTo(setFolder(data), {.networks = false, .headers = false, .files = true});
     }},
    {"mixed",
     [](const fs::path& data) {
         const auto set = setFolder(data);
         copySetTo(set, {.networks = false, .headers = false, .files = false});
         fs::rename(set / "decoder", set / "Decoder.mlmodelc");
         fs::rename(set / "joint/header.bin", set / "joint/coremldata.bin");
         fs::rename(set / "Decoder.mlmodelc/header.bin", set / "Decoder.mlmodelc/coremldata.bin");
         fs::rename(set / "vocabulary.json", set / "parakeet_vocab.json");
     }},
    {"half migrated",
     [](const fs::path& data) {
         // An earlier run moved the set and renamed the encoder, then stopped; an identical
         // copy of the encoder was left under its old name, and the partial folder was not moved.
         const auto set = setFolder(data);
         copySetTo(set, {.networks = false, .headers = false, .files = false});
         fs::copy(set / "encoder", set / "Encoder.mlmodelc");
         fs::rename(set / "Encoder.mlmodelc/header.bin", set / "Encoder.mlmodelc/coremldata.bin");
         fs::rename(set / "preprocessor", set / "Preprocessor.mlmodelc");
         fs::rename(set / "pieces.json", set / "parakeet_pieces.json");
         fs::create_directories(data / legacyModelsFolderName /
                                "parakeet-tdt-0.6b-v3-coreml.partial");
     }},
};

TEST(ModelSetMigration, EachOldLayoutIsRenamedInPlaceAndLoads) {
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.name);
        testing::TempDir data;
        layout.arrange(data.path());
        const auto store = ModelStore::inDataFolder(data.path());
        EXPECT_TRUE(store.isInstalled());
        ASSERT_EQ(store.folder(), setFolder(data.path()));
        expectQuilloNames(store.folder());
        EXPECT_FALSE(fs::exists(data / legacyModelsFolderName));
        EXPECT_TRUE(store.validate().hasValue());
        auto models = store.load();
        ASSERT_TRUE(models.hasValue()) << models.error().description();
        EXPECT_EQ(models->tokenMap.size(), 96u);
        EXPECT_NE(models->tokenizer, nullptr);
        EXPECT_TRUE(store.migrate().hasValue()) << "a second pass finds nothing to do";
    }
}

TEST(ModelSetMigration, PartialDownloadsMoveWithTheSet) {
    testing::TempDir data;
    layouts[0].arrange(data.path());
    ASSERT_TRUE(ModelStore::inDataFolder(data.path()).migrate().hasValue());
    EXPECT_EQ(readAll(data / "models" / "parakeet-tdt-0.6b-v3.partial" / "model.nemo.part"),
              "half");
}

// Two different files under the old and the new name: neither is the set's to drop. The error
// names the folder, both stay, everything else is renamed, and the set still loads.
TEST(ModelSetMigration, ANameTakenByDifferentContentIsAnErrorThatLosesNothing) {
    testing::TempDir data;
    const auto set = setFolder(data.path());
    copySetTo(set, {});
    std::ofstream(set / "vocabulary.json") << R"({"0": "a"})";

    const auto store = ModelStore::inDataFolder(data.path());
    const auto migrated = store.migrate();
    ASSERT_FALSE(migrated.hasValue());
    EXPECT_EQ(migrated.error().path(), set);
    EXPECT_NE(migrated.error().description().find(set.string()), std::string::npos);
    EXPECT_NE(migrated.error().description().find("parakeet_vocab.json"), std::string::npos);
    EXPECT_EQ(readAll(set / "parakeet_vocab.json"),
              readAll(testing::compiledTinySet() / "vocabulary.json"));
    EXPECT_TRUE(fs::exists(set / "encoder" / "header.bin"));
    EXPECT_TRUE(store.load().hasValue());
}

// A folder Quillo may not write keeps the old names, and the set loads under them.
TEST(ModelSetMigration, AReadOnlySetIsUsedUnderItsOldNames) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root writes into read-only folders";
    }
    testing::TempDir data;
    const auto set = setFolder(data.path());
    copySetTo(set, {});
    fs::permissions(set, fs::perms::owner_write, fs::perm_options::remove);
    const auto store = ModelStore::inDataFolder(data.path());
    const auto migrated = store.migrate();
    ASSERT_FALSE(migrated.hasValue());
    EXPECT_EQ(migrated.error().path(), set);
    auto models = store.load();
    ASSERT_TRUE(models.hasValue()) << models.error().description();
    EXPECT_NE(models->tokenizer, nullptr);
    EXPECT_TRUE(fs::exists(set / "Encoder.mlmodelc"));
    fs::permissions(set, fs::perms::owner_write, fs::perm_options::add);
}

// What the user reads names the part of the model and the folder, not a file of the format.
TEST(ModelSetMigration, AMissingNetworkIsNamedForTheUser) {
    testing::TempDir data;
    const auto set = setFolder(data.path());
    copySetTo(set, {});
    fs::remove_all(set / "Encoder.mlmodelc");
    const auto valid = ModelStore::inDataFolder(data.path()).validate();
    ASSERT_FALSE(valid.hasValue());
    EXPECT_EQ(valid.error().description(), "the speech model's encoder is missing from " +
                                               set.string() +
                                               "; download the model again from Settings");
}

TEST(DataFolder, IsTheAbsoluteXdgDataHomeOrTheHomesLocalShare) {
    struct Case {
        std::optional<std::string> xdg;
        std::string expected;
    } cases[] = {
        {"/data/here", "/data/here/Quillo"},
        {"relative/data", "/home/someone/.local/share/Quillo"},
        {"", "/home/someone/.local/share/Quillo"},
        {std::nullopt, "/home/someone/.local/share/Quillo"},
    };
    for (const auto& c : cases) {
        const test::ScopedEnvironment env{{"XDG_DATA_HOME", c.xdg}, {"HOME", "/home/someone"}};
        EXPECT_EQ(dataFolder(), c.expected) << c.xdg.value_or("(unset)");
        EXPECT_EQ(ModelStore::inDataFolder(dataFolder()).folder(),
                  fs::path(c.expected) / "models" / "parakeet-tdt-0.6b-v3");
    }
}

} // namespace
} // namespace quillo::speech
