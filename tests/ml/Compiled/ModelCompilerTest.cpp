#include "ml/Compiled/ModelCompiler.hpp"

#include "ml/Checkpoint/TarReader.hpp"
#include "ml/Compiled/CompiledModel.hpp"
#include "ml/Compiled/ModelSetFiles.hpp"
#include "ml/Compiled/WeightQuantiser.hpp"
#include "tests/ml/Checkpoint/CheckpointFiles.hpp"
#include "tests/ml/support/RowMajorView.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include <bit>
#include <cstdio>
#include <cstring>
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
    const auto set = folder / "parakeet-tdt-0.6b-v3";
    auto compiled = ModelCompiler::compile(fixtureCheckpoint, set, {}, Precision::Float32);
    ASSERT_TRUE(compiled) << compiled.error().description;

    std::size_t tensorCount = 0;
    std::size_t packed = 0;
    for (const auto kind : allNetworkKinds) {
        auto model = CompiledModel::open(set / modelFolderName(kind));
        ASSERT_TRUE(model) << model.error().description;
        EXPECT_EQ(model->kind(), kind);
        testing::expectFixtureConfig(model->config());
        const auto prefix = networkPrefix(kind);
        // The encoder layers' weights are packed for this CPU's matmul (each layer's query, key
        // and value projections stacked into one); back in NeMo's layout they are NeMo's bytes.
        testing::expectFixtureTensors(testing::RowMajorView(*model), [&](const std::string& name) {
            return name.starts_with(prefix) && !name.ends_with("num_batches_tracked");
        });
        for (const auto& tensor : model->tensors()) {
            EXPECT_TRUE(tensor.name.starts_with(prefix)) << tensor.name;
            const auto view = model->find(tensor.name);
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(view->bytes.data()) % 64, 0U) << tensor.name;
            packed += tensor.layout == TensorLayout::Packed ? 1 : 0;
        }
        tensorCount += model->tensors().size();
    }
    const auto config = CompiledModel::open(set / "encoder")->config();
    // Nine products per layer: two per feed-forward, the stacked projections, the position and
    // output projections, two pointwise convolutions.
    const auto layers = static_cast<std::size_t>(config.layers);
    EXPECT_EQ(packed, 9 * layers);
    // Every tensor but the batch-norm counters, one per conformer layer; three projections
    // stacked into one.
    EXPECT_EQ(tensorCount, testing::fixtureManifest()["tensors"].size() - layers - 2 * layers);
    expectNoWorkingFolders(folder.path());
}

// A reduced-precision set changes only the conformer layers' weight matrices: bf16 rounds them,
// int8 stores them with one scale per output row that brings every value back to within half
// a step. Everything else stays byte for byte, and the header says what the set holds.
// The encoder layers' matrices and the matrices every decoding step streams (LSTM, the joint's
// decoder projection and output layer) are stored reduced, each value within half a step of
// its original; everything else byte for byte as NeMo holds it.
TEST(ModelCompiler, ReducedPrecisionStoresTheLayerAndDecodingMatricesReduced) {
    TemporaryFolder folder;
    const auto originals = testing::readText(tinyFixture() / "state/weights.bin");
    const auto manifest = testing::fixtureManifest();
    for (const auto precision : {Precision::BFloat16, Precision::Int8}) {
        SCOPED_TRACE(precisionName(precision));
        const auto set = folder / std::string(precisionName(precision));
        auto compiled = ModelCompiler::compile(fixtureCheckpoint, set, {}, precision);
        ASSERT_TRUE(compiled) << compiled.error().description;
        int reduced = 0;
        for (const auto& [network, prefix] :
             {std::pair{"encoder", "encoder."}, {"decoder", "decoder."}, {"joint", "joint."}}) {
            SCOPED_TRACE(network);
            auto model = CompiledModel::open(set / network);
            ASSERT_TRUE(model) << model.error().description;
            EXPECT_EQ(model->precision(), precision);
            testing::expectFixtureTensors(*model, [prefix](const std::string& name) {
                return name.starts_with(prefix) && !name.ends_with("num_batches_tracked") &&
                       !storedReduced(name) &&
                       !(name.starts_with("encoder.") && name.find(".weight") != std::string::npos);
            });
            const testing::RowMajorView view(*model);
            for (const auto& fp32 : manifest["tensors"]) {
                const auto name = fp32["name"].get<std::string>();
                const auto found = view.find(name);
                if (!found || found->type == DataType::Float32) {
                    continue;
                }
                ++reduced;
                const auto& stored = *found;
                const auto shape = fp32["shape"].get<std::vector<std::int64_t>>();
                const auto count = static_cast<std::size_t>(stored.elementCount());
                const auto columns = count / static_cast<std::size_t>(shape.front());
                const char* values = originals.data() + fp32["offset"].get<std::size_t>();
                std::vector<float> scales;
                if (precision == Precision::Int8) {
                    ASSERT_EQ(stored.type, DataType::Int8) << name;
                    const auto scaleTensor = view.find(name + "_scale");
                    ASSERT_TRUE(scaleTensor) << name;
                    scales.resize(static_cast<std::size_t>(scaleTensor->elementCount()));
                    std::memcpy(scales.data(), scaleTensor->bytes.data(),
                                scaleTensor->bytes.size());
                } else {
                    ASSERT_EQ(stored.type, DataType::BFloat16) << name;
                }
                for (std::size_t i = 0; i < count; ++i) {
                    float want = 0.0f;
                    std::memcpy(&want, values + 4 * i, 4);
                    float got = 0.0f;
                    float tolerance = 0.0f;
                    if (precision == Precision::Int8) {
                        const float scale = scales[i / columns];
                        got = static_cast<float>(static_cast<std::int8_t>(stored.bytes[i])) * scale;
                        tolerance = 0.5001f * scale;
                    } else {
                        std::uint16_t raw = 0;
                        std::memcpy(&raw, stored.bytes.data() + 2 * i, 2);
                        got = std::bit_cast<float>(static_cast<std::uint32_t>(raw) << 16);
                        tolerance = std::abs(want) / 256.0f;
                    }
                    ASSERT_NEAR(got, want, tolerance) << name << " [" << i << "]";
                }
            }
        }
        // 11 matrices per encoder layer; two per LSTM layer; the joint's decoder projection and
        // output layer.
        auto config = CompiledModel::open(set / "encoder")->config();
        EXPECT_EQ(reduced, 11 * config.layers + 2 * config.predLayers + 2);
    }
}

TEST(ModelCompiler, VocabularyMapsEveryTokenIdToItsPieceAndLeavesOutTheBlank) {
    TemporaryFolder folder;
    ASSERT_TRUE(ModelCompiler::compile(fixtureCheckpoint, folder / "set"));
    const auto vocabulary = nlohmann::json::parse(readText(folder / "set/vocabulary.json"));
    const auto expected = fixtureVocabularyListing();
    ASSERT_EQ(expected.size(), 96U);
    ASSERT_EQ(vocabulary.size(), expected.size());
    for (std::size_t id = 0; id < expected.size(); ++id) {
        EXPECT_EQ(vocabulary.at(std::to_string(id)), expected[id]) << id;
    }
    EXPECT_FALSE(vocabulary.contains("96")); // the blank

    // Beside it, each piece's SentencePiece type and score, by id.
    const auto pieces = nlohmann::json::parse(readText(folder / "set/pieces.json"));
    ASSERT_EQ(pieces["piece_types"].size(), expected.size());
    ASSERT_EQ(pieces["piece_scores"].size(), expected.size());
    EXPECT_EQ(expected[0], "<unk>");
    EXPECT_EQ(pieces["piece_types"][0], 2); // unknown
    EXPECT_EQ(pieces["piece_types"][1], 1); // normal
    EXPECT_LT(pieces["piece_scores"][expected.size() - 1].get<float>(), 0.0f);

    // And the tokenizer itself, byte for byte, for encoding text into tokens.
    const auto checkpoint = NemoCheckpoint::open(fixtureCheckpoint);
    ASSERT_TRUE(checkpoint);
    const auto model = checkpoint->tokenizerModel();
    EXPECT_EQ(readText(folder / "set/tokenizer.model"),
              std::string(reinterpret_cast<const char*>(model.data()), model.size()));
}

TEST(ModelCompiler, ReplacesAnExistingSetAndKeepsTheFilesBesideIt) {
    TemporaryFolder folder;
    const auto set = folder / "set";
    fs::create_directories(set / "encoder");
    writeText(set / "encoder/header.bin", "an older, broken model");
    writeText(set / "vocabulary.json", "{}");
    // An older set's files under the names sets had before: replaced too, none left beside.
    fs::create_directories(set / legacyModelFolderName(NetworkKind::Decoder));
    writeText(set / legacyModelFolderName(NetworkKind::Decoder) / "coremldata.bin", "older");
    writeText(set / ModelSetFiles::legacyVocabulary, "{}");
    fs::copy_file(fixtureCheckpoint, set / "tiny.nemo");

    auto compiled = ModelCompiler::compile(set / "tiny.nemo", set);
    ASSERT_TRUE(compiled) << compiled.error().description;
    for (const auto kind : allNetworkKinds) {
        EXPECT_TRUE(CompiledModel::open(set / modelFolderName(kind))) << modelFolderName(kind);
        EXPECT_FALSE(fs::exists(set / legacyModelFolderName(kind)));
    }
    EXPECT_FALSE(fs::exists(set / ModelSetFiles::legacyVocabulary));
    const auto header = readText(set / "encoder/header.bin");
    EXPECT_EQ(CompiledModelHeader::parse(std::as_bytes(std::span(header)))->version,
              CompiledModelHeader::formatVersion);
    EXPECT_EQ(nlohmann::json::parse(readText(set / "vocabulary.json")).size(), 96U);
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
    EXPECT_TRUE(CompiledModel::open(folder / "set/joint"));

    // Without a checkpoint there is nothing to compile.
    const auto usage = runCompileCommand("--output '" + (folder / "none").string() + "'");
    EXPECT_EQ(usage.status, 2);
    EXPECT_NE(usage.output.find("usage: quillo-compile-model [--precision"), std::string::npos);

    // A precision asked for is the one the set holds; an unknown one is a usage error.
    const auto int8 = runCompileCommand("--precision int8 --output '" + (folder / "int8").string() +
                                        "' '" + fixtureCheckpoint.string() + "'");
    EXPECT_EQ(int8.status, 0) << int8.output;
    EXPECT_NE(int8.output.find("precision: int8 (as asked)"), std::string::npos) << int8.output;
    EXPECT_EQ(CompiledModel::open(folder / "int8/encoder")->precision(), Precision::Int8);
    const auto fp16 = runCompileCommand("--precision=fp16 --output '" + (folder / "fp16").string() +
                                        "' '" + fixtureCheckpoint.string() + "'");
    EXPECT_EQ(fp16.status, 2);
    EXPECT_FALSE(fs::exists(folder / "fp16"));

    writeText(folder / "notes.nemo", "not a checkpoint");
    const auto bad = runCompileCommand("--output '" + (folder / "other").string() + "' '" +
                                       (folder / "notes.nemo").string() + "'");
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.output.find("quillo-compile-model: notes.nemo"), std::string::npos) << bad.output;
    EXPECT_FALSE(fs::exists(folder / "other"));
}

} // namespace
} // namespace quillo::ml
