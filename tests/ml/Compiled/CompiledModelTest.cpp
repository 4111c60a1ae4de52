/*
 * Checks that CompiledModel::open and CompiledModelHeader::parse refuse damaged compiled-model
 * folders with the expected error kind and message, and that older header versions still load. The
 * suite compiles the tiny fixture once into a shared folder. Each parameterized case copies its
 * encoder folder to scratch, checks that the copy opens, applies one breakIt mutation, then
 * expects open to fail. Mutations either overwrite raw header bytes at fixed offsets or go through
 * editHeader, which parses the header, edits the struct and encodes it back.
 */
#include "ml/Compiled/CompiledModel.hpp"

#include "ml/Compiled/ModelCompiler.hpp"
#include "tests/ml/Checkpoint/CheckpointFiles.hpp"

#include <gtest/gtest.h>

namespace quillo::ml {
namespace {

namespace fs = std::filesystem;
using testing::readText;
using testing::TemporaryFolder;
using testing::writeText;
using Kind = CompiledModelError::Kind;

// Rewrites the folder's header after `change` edits its parsed form.
void editHeader(const fs::path& folder, void (*change)(CompiledModelHeader&)) {
    // Parsing the unbroken header must succeed. ASSERT_TRUE returns from this helper on failure,
    // so change never runs on an empty result.
    const auto raw = readText(folder / "header.bin");
    auto header = CompiledModelHeader::parse(std::as_bytes(std::span(raw)));
    ASSERT_TRUE(header);
    change(*header);
    // Re-encoding puts the edited value where the parser reads it, with no hand-computed byte
    // offsets.
    const auto encoded = header->encode();
    writeText(folder / "header.bin",
              std::string_view(reinterpret_cast<const char*>(encoded.data()), encoded.size()));
}

// Overwrites bytes.size() bytes starting at `at`, so writing 4 bytes at offset 8 changes bytes 8
// to 11 and keeps the file length when they fit.
void editBytes(const fs::path& file, std::size_t at, std::string_view bytes) {
    auto text = readText(file);
    text.replace(at, bytes.size(), bytes);
    writeText(file, text);
}

// The first tensor a compiled encoder stores packed for its matmul.
CompiledTensor& firstPacked(CompiledModelHeader& header) {
    for (auto& tensor : header.tensors) {
        if (tensor.packed) {
            return tensor;
        }
    }
    // Throwing here instead of returning a reference to nothing makes a case that finds no packed
    // tensor fail visibly.
    throw std::logic_error("the encoder holds no packed tensor");
}

// breakIt damages a copied folder in place; kind and mentions are what open must then report.
struct BrokenFolder {
    const char* label;
    void (*breakIt)(const fs::path& folder);
    Kind kind;
    const char* mentions;
};

const BrokenFolder brokenFolders[] = {
    {"folder missing", [](const fs::path& f) { fs::remove_all(f); }, Kind::Missing,
     "does not exist"},
    {"header missing", [](const fs::path& f) { fs::remove(f / "header.bin"); }, Kind::Missing,
     "no header.bin"},
    {"weights missing", [](const fs::path& f) { fs::remove(f / "weights.bin"); }, Kind::Missing,
     "no weights.bin"},
    {"wrong magic", [](const fs::path& f) { editBytes(f / "header.bin", 0, "MLMODEL\x01"); },
     Kind::WrongMagic, "not a Quillo compiled model"},
    {"empty header", [](const fs::path& f) { writeText(f / "header.bin", ""); }, Kind::WrongMagic,
     "not a Quillo compiled model"},
    {"newer format version",
     [](const fs::path& f) { editBytes(f / "header.bin", 8, std::string("\x05\0\0\0", 4)); },
     Kind::UnsupportedVersion, "format version 5"},
    {"packed tensor in a version 2 header",
     [](const fs::path& f) { editBytes(f / "header.bin", 8, std::string("\x02\0\0\0", 4)); },
     Kind::Malformed, "unknown type, layout or rank"},
    {"packed layout reaching past its tensor",
     [](const fs::path& f) {
         // Doubling strides[1] stretches the span the layout addresses beyond what its tensor
         // holds.
         editHeader(f, [](CompiledModelHeader& h) { firstPacked(h).packed->strides[1] *= 2; });
     },
     Kind::Malformed, "does not match its packed layout"},
    {"packed layout over another number of elements",
     [](const fs::path& f) {
         // Halving the first shape dimension leaves the packed layout describing a different
         // element count than the shape.
         editHeader(f, [](CompiledModelHeader& h) { firstPacked(h).shape.front() /= 2; });
     },
     Kind::Malformed, "unusable packed layout"},
    {"packed layout blocking a dimension it does not have",
     [](const fs::path& f) {
         editHeader(f, [](CompiledModelHeader& h) {
             firstPacked(h).packed->blocks.push_back({1, 7});
         });
     },
     Kind::Malformed, "unusable packed layout"},
    {"packed layout whose element count does not fit 64 bits",
     [](const fs::path& f) {
         editHeader(f, [](CompiledModelHeader& h) {
             auto& layout = *firstPacked(h).packed;
             // Zeroing strides[0] keeps the span from being what trips, so only the 2^60
             // dimension, multiplied by the others, is left to overflow the element count.
             layout.dims[0] = layout.paddedDims[0] = std::int64_t{1} << 60;
             layout.strides[0] = 0;
         });
     },
     Kind::Malformed, "unusable packed layout"},
    {"unknown precision",
     [](const fs::path& f) { editBytes(f / "header.bin", 16, std::string("\x07\0\0\0", 4)); },
     Kind::Malformed, "unknown precision"},
    {"unknown network kind",
     [](const fs::path& f) { editBytes(f / "header.bin", 12, std::string("\x09\0\0\0", 4)); },
     Kind::Malformed, "network kind"},
    {"header cut short",
     [](const fs::path& f) {
         // Keeping only 200 bytes cuts the header partway; parse must report damage rather than
         // read past the end.
         writeText(f / "header.bin", readText(f / "header.bin").substr(0, 200));
     },
     Kind::Malformed, "damaged"},
    {"bytes after the table",
     [](const fs::path& f) { writeText(f / "header.bin", readText(f / "header.bin") + "x"); },
     Kind::Malformed, "after the tensor table"},
    {"weights file shorter than its table",
     [](const fs::path& f) {
         // A single missing byte at the end of weights.bin is enough to be refused.
         fs::resize_file(f / "weights.bin", fs::file_size(f / "weights.bin") - 1);
     },
     Kind::WeightsTooShort, "truncated"},
    {"tensor past the end of the weights",
     [](const fs::path& f) {
         // Moving the last tensor 64 KiB further puts it past the end of the fixture's weights
         // file.
         editHeader(f, [](CompiledModelHeader& h) { h.tensors.back().offset += 64 * 1024; });
     },
     Kind::Malformed, "outside the weights file"},
    {"offset and size overflow",
     [](const fs::path& f) {
         // ~63 is 2^64 - 64, an offset that is still a multiple of 64, and offset + size wraps
         // past 2^64. The range check must catch the wrap instead of comparing the wrapped sum.
         editHeader(f,
                    [](CompiledModelHeader& h) { h.tensors.back().offset = ~std::uint64_t{63}; });
     },
     Kind::Malformed, "outside the weights file"},
    {"misaligned tensor",
     [](const fs::path& f) {
         // A 4-byte shift keeps the tensor inside the file but off its alignment; the same message
         // as for an out-of-range offset is expected.
         editHeader(f, [](CompiledModelHeader& h) { h.tensors[0].offset += 4; });
     },
     Kind::Malformed, "outside the weights file"},
    {"size that does not match the shape",
     [](const fs::path& f) {
         // Four bytes short of the shape's element count times the element size.
         editHeader(f, [](CompiledModelHeader& h) { h.tensors[0].size -= 4; });
     },
     Kind::Malformed, "does not match its shape"},
    {"shape whose byte count overflows",
     [](const fs::path& f) {
         editHeader(f, [](CompiledModelHeader& h) {
             // 2^40 × 2^40 is 2^80 elements, so the byte count overflows 64 bits before any size
             // comparison.
             h.tensors[0].shape = {std::int64_t{1} << 40, std::int64_t{1} << 40};
         });
     },
     Kind::Malformed, "impossible shape"},
    {"unknown data type",
     [](const fs::path& f) {
         editHeader(f,
                    [](CompiledModelHeader& h) { h.tensors[0].type = static_cast<DataType>(42); });
     },
     Kind::Malformed, "unknown type"},
    {"hyperparameter out of range",
     [](const fs::path& f) { editHeader(f, [](CompiledModelHeader& h) { h.config.heads = 0; }); },
     Kind::Malformed, "hyperparameter"},
    {"tensor listed twice",
     [](const fs::path& f) {
         // Two entries under one name must be refused.
         editHeader(f, [](CompiledModelHeader& h) { h.tensors[1].name = h.tensors[0].name; });
     },
     Kind::Malformed, "twice"},
};

class BrokenFolderTest : public ::testing::TestWithParam<BrokenFolder> {
protected:
    // Compiling once per suite serves every parameterized case and both TEST_F cases. A compile
    // failure is reported here, with the compiler's description.
    static void SetUpTestSuite() {
        set_ = std::make_unique<TemporaryFolder>();
        auto compiled =
            ModelCompiler::compile(testing::tinyFixture() / "tiny.nemo", set_->path() / "set");
        ASSERT_TRUE(compiled) << compiled.error().description;
    }
    static void TearDownTestSuite() { set_.reset(); }

    static inline std::unique_ptr<TemporaryFolder> set_;
};

TEST_P(BrokenFolderTest, IsRefusedWithAClearError) {
    const auto& broken = GetParam();
    // Each case breaks only its own copy, so the shared set stays whole for the next case.
    TemporaryFolder scratch;
    const auto folder = scratch / "encoder";
    fs::copy(set_->path() / "set/encoder", folder);
    // Shows that the failure below comes from breakIt, not from copying.
    ASSERT_TRUE(CompiledModel::open(folder)) << "the unbroken copy must open";
    broken.breakIt(folder);
    auto model = CompiledModel::open(folder);
    ASSERT_FALSE(model) << broken.label;
    EXPECT_EQ(model.error().kind, broken.kind) << model.error().description;
    EXPECT_NE(model.error().description.find(broken.mentions), std::string::npos)
        << model.error().description;
}

TEST_F(BrokenFolderTest, EveryCutOfAHeaderIsRefused) {
    const auto compiled = readText(set_->path() / "set/joint/header.bin");
    // The encoder's header holds packed layouts too.
    const auto encoder = readText(set_->path() / "set/encoder/header.bin");
    // Because this header ends in zero bytes, a parser that filled missing trailing bytes with
    // zeros would accept a cut; the loop catches that.
    const auto empty = CompiledModelHeader{}.encode(); // no tensors: zeros at the very end
    for (const std::string& raw :
         {compiled, encoder,
          std::string(reinterpret_cast<const char*>(empty.data()), empty.size())}) {
        // Tries every proper prefix, from empty up to size - 1 bytes, so a 300-byte header means
        // 300 parses, each of which must fail.
        for (std::size_t length = 0; length < raw.size(); ++length) {
            const auto cut = std::string_view(raw).substr(0, length);
            EXPECT_FALSE(CompiledModelHeader::parse(std::as_bytes(std::span(cut)))) << length;
        }
        EXPECT_TRUE(CompiledModelHeader::parse(std::as_bytes(std::span(raw))));
    }
}

// Sets made before Quillo named its own files hold "coremldata.bin" in an older format version:
// version 3 (as version 4, the names aside) and version 1 (before the header recorded a
// precision, so fp32) both load, under the old header name too.
TEST_F(BrokenFolderTest, AnOlderSetsHeaderLoads) {
    for (const std::uint32_t version : {1U, 3U}) {
        SCOPED_TRACE(version);
        TemporaryFolder scratch;
        const auto folder = scratch / "decoder";
        fs::copy(set_->path() / "set/decoder", folder);
        auto raw = readText(folder / "header.bin");
        // Overwrites the four bytes at offset 8 with the version in host byte order.
        raw.replace(8, 4, std::string(reinterpret_cast<const char*>(&version), 4));
        if (version == 1) {
            raw.erase(16, 4); // the precision
        }
        fs::remove(folder / "header.bin");
        // header.bin is removed first, so open can only succeed by finding the legacy name.
        writeText(folder / CompiledModelHeader::legacyFileName, raw);
        auto model = CompiledModel::open(folder);
        ASSERT_TRUE(model) << model.error().description;
        const auto current = CompiledModel::open(set_->path() / "set/decoder");
        // current comes from the untouched set. A version 1 header records no precision and must
        // read as Float32, while version 3 must match the current set.
        EXPECT_EQ(model->precision(), version == 1 ? Precision::Float32 : current->precision());
        EXPECT_EQ(model->tensors().size(), current->tensors().size());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, BrokenFolderTest, ::testing::ValuesIn(brokenFolders),
                         testing::caseName);

} // namespace
} // namespace quillo::ml
