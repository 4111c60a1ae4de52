#include "ml/Compiled/ModelCompiler.hpp"

#include "ml/Checkpoint/TarReader.hpp"
#include "ml/Compiled/CompiledModel.hpp"
#include "tests/ml/Checkpoint/CheckpointFiles.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include <cstdio>
#include <sstream>

namespace quillo::ml {
namespace {

namespace fs = std::filesystem;
using testing::readText;
using testing::TemporaryFolder;
using testing::tinyFixture;
using testing::writeText;

const fs::path fixtureCheckpoint = tinyFixture() / "tiny.nemo";

std::string networkPrefix(NetworkKind kind) {
    switch (kind) {
    case NetworkKind::Preprocessor:
        return "preprocessor.";
    case NetworkKind::Encoder:
        return "encoder.";
    case NetworkKind::Decoder:
        return "decoder.";
    case NetworkKind::JointDecision:
        return "joint.";
    }
    return "";
}

// Nothing of a compile may stay behind in `folder` but the finished set (and what was there).
void expectNoWorkingFolders(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator(folder)) {
        EXPECT_EQ(entry.path().filename().string().find(".compiling"), std::string::npos)
            << entry.path();
    }
}

// The tokenizer's own text listing ("piece<TAB>score", line number = id), read straight from the
// archive: an account of the pieces independent of our protobuf reader.
std::vector<std::string> fixtureVocabularyListing() {
    const auto archive = readText(fixtureCheckpoint);
    auto members = listTarMembers(std::as_bytes(std::span(archive)));
    std::vector<std::string> pieces;
    for (const auto& member : members.value()) {
        if (member.name.ends_with("_tokenizer.vocab")) {
            std::istringstream lines(archive.substr(member.offset, member.size));
            for (std::string line; std::getline(lines, line);) {
                pieces.push_back(line.substr(0, line.find('\t')));
            }
        }
    }
    return pieces;
}

TEST(ModelCompiler, WritesFourModelFoldersHoldingNeMosTensorsByteForByte) {
    TemporaryFolder folder;
    const auto set = folder / "parakeet-tdt-0.6b-v3-coreml";
    auto compiled = ModelCompiler::compile(fixtureCheckpoint, set);
    ASSERT_TRUE(compiled) << compiled.error().description;

    std::size_t tensorCount = 0;
    for (const auto kind : allNetworkKinds) {
        auto model = CompiledModel::open(set / modelFolderName(kind));
        ASSERT_TRUE(model) << model.error().description;
        EXPECT_EQ(model->kind(), kind);
        testing::expectFixtureConfig(model->config());
        const auto prefix = networkPrefix(kind);
        testing::expectFixtureTensors(*model, [&](const std::string& name) {
            return name.starts_with(prefix) && !name.ends_with("num_batches_tracked");
        });
        for (const auto& tensor : model->tensors()) {
            EXPECT_TRUE(tensor.name.starts_with(prefix)) << tensor.name;
            const auto view = model->find(tensor.name);
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(view->bytes.data()) % 64, 0U) << tensor.name;
        }
        tensorCount += model->tensors().size();
    }
    const auto config = CompiledModel::open(set / "Encoder.mlmodelc")->config();
    // Every tensor but the batch-norm counters, one per conformer layer.
    EXPECT_EQ(tensorCount, testing::fixtureManifest()["tensors"].size() -
                               static_cast<std::size_t>(config.layers));
    expectNoWorkingFolders(folder.path());
}

TEST(ModelCompiler, VocabularyMapsEveryTokenIdToItsPieceAndLeavesOutTheBlank) {
    TemporaryFolder folder;
    ASSERT_TRUE(ModelCompiler::compile(fixtureCheckpoint, folder / "set"));
    const auto vocabulary = nlohmann::json::parse(readText(folder / "set/parakeet_vocab.json"));
    const auto expected = fixtureVocabularyListing();
    ASSERT_EQ(expected.size(), 96U);
    ASSERT_EQ(vocabulary.size(), expected.size());
    for (std::size_t id = 0; id < expected.size(); ++id) {
        EXPECT_EQ(vocabulary.at(std::to_string(id)), expected[id]) << id;
    }
    EXPECT_FALSE(vocabulary.contains("96")); // the blank

    // Beside it, each piece's SentencePiece type and score, by id.
    const auto pieces = nlohmann::json::parse(readText(folder / "set/parakeet_pieces.json"));
    ASSERT_EQ(pieces["piece_types"].size(), expected.size());
    ASSERT_EQ(pieces["piece_scores"].size(), expected.size());
    EXPECT_EQ(expected[0], "<unk>");
    EXPECT_EQ(pieces["piece_types"][0], 2); // unknown
    EXPECT_EQ(pieces["piece_types"][1], 1); // normal
    EXPECT_LT(pieces["piece_scores"][expected.size() - 1].get<float>(), 0.0f);
}

TEST(ModelCompiler, ReplacesAnExistingSetAndKeepsTheFilesBesideIt) {
    TemporaryFolder folder;
    const auto set = folder / "set";
    fs::create_directories(set / "Encoder.mlmodelc");
    writeText(set / "Encoder.mlmodelc/coremldata.bin", "an older, broken model");
    writeText(set / "parakeet_vocab.json", "{}");
    fs::copy_file(fixtureCheckpoint, set / "tiny.nemo");

    auto compiled = ModelCompiler::compile(set / "tiny.nemo", set);
    ASSERT_TRUE(compiled) << compiled.error().description;
    for (const auto kind : allNetworkKinds) {
        EXPECT_TRUE(CompiledModel::open(set / modelFolderName(kind))) << modelFolderName(kind);
    }
    EXPECT_EQ(nlohmann::json::parse(readText(set / "parakeet_vocab.json")).size(), 96U);
    EXPECT_EQ(fs::file_size(set / "tiny.nemo"), fs::file_size(fixtureCheckpoint));
    expectNoWorkingFolders(folder.path());
    expectNoWorkingFolders(set);
}

TEST(ModelCompiler, AFailedCompileLeavesNothingBehind) {
    TemporaryFolder folder;
    writeText(folder / "broken.nemo", readText(fixtureCheckpoint).substr(0, 300000));
    auto compiled = ModelCompiler::compile(folder / "broken.nemo", folder / "set");
    ASSERT_FALSE(compiled);
    EXPECT_EQ(compiled.error().kind, ModelCompilerError::Kind::Checkpoint);
    EXPECT_NE(compiled.error().description.find("broken.nemo"), std::string::npos);
    EXPECT_FALSE(fs::exists(folder / "set"));

    writeText(folder / "occupied", "a file where the set should go");
    compiled = ModelCompiler::compile(fixtureCheckpoint, folder / "occupied");
    ASSERT_FALSE(compiled);
    EXPECT_EQ(compiled.error().kind, ModelCompilerError::Kind::Output);
    EXPECT_NE(compiled.error().description.find("not a folder"), std::string::npos);
    EXPECT_EQ(readText(folder / "occupied"), "a file where the set should go");
    expectNoWorkingFolders(folder.path());
}

struct CommandResult {
    int status = -1;
    std::string output;
};

CommandResult runCompileCommand(const std::string& arguments) {
    const auto program = fs::path(QUILLO_BINARY_DIR) / "cli/quillo-compile-model";
    EXPECT_TRUE(fs::exists(program)) << "build the quillo-compile-model target first";
    CommandResult result;
    FILE* pipe = ::popen((program.string() + " " + arguments + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char buffer[4096];
    for (std::size_t read; (read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        result.output.append(buffer, read);
    }
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

TEST(CompileModelCommand, CompilesTheFixtureAndExplainsFailures) {
    TemporaryFolder folder;
    const auto good = runCompileCommand("--output '" + (folder / "set").string() + "' '" +
                                        fixtureCheckpoint.string() + "'");
    EXPECT_EQ(good.status, 0) << good.output;
    EXPECT_TRUE(CompiledModel::open(folder / "set/JointDecision.mlmodelc"));

    const auto usage = runCompileCommand(fixtureCheckpoint.string());
    EXPECT_EQ(usage.status, 2);
    EXPECT_NE(usage.output.find("usage: quillo-compile-model --output DIR"), std::string::npos);

    writeText(folder / "notes.nemo", "not a checkpoint");
    const auto bad = runCompileCommand("--output '" + (folder / "other").string() + "' '" +
                                       (folder / "notes.nemo").string() + "'");
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.output.find("quillo-compile-model: notes.nemo"), std::string::npos) << bad.output;
    EXPECT_FALSE(fs::exists(folder / "other"));
}

} // namespace
} // namespace quillo::ml
