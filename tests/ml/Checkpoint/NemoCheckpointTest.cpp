/*
 * Tests NemoCheckpoint::open on the tiny .nemo fixture in three forms: as it is, gzip-compressed,
 * and with one tensor's strides rewritten. Each is compared with the state dump kept in the
 * fixture folder. A table of damaged archives, each made from the fixture bytes, must be refused
 * with a given error kind and a description that contains a given phrase. Most edits keep the
 * length of the text they replace, so every tar and zip offset stays valid.
 */
#include "ml/Checkpoint/NemoCheckpoint.hpp"

#include "ml/Checkpoint/TarReader.hpp"
#include "tests/ml/Checkpoint/CheckpointFiles.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

namespace quillo::ml {
namespace {

using testing::patched;
using testing::readText;
using testing::TemporaryFolder;
using testing::tinyFixture;
using testing::writeText;
using Kind = CheckpointError::Kind;

std::string fixtureBytes() {
    return readText(tinyFixture() / "tiny.nemo");
}

std::string gzipped(const std::string& bytes) {
    // compressBound covers raw deflate output. The 64 extra bytes leave room for the gzip header
    // and trailer, so one Z_FINISH call is expected to finish the stream.
    uLongf size = compressBound(static_cast<uLong>(bytes.size())) + 64;
    std::string out(size, '\0');
    z_stream stream{};
    // windowBits 15 + 16 makes zlib write a gzip wrapper instead of a zlib one.
    deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// Where a member's bytes lie in the fixture archive.
TarMember fixtureMember(const std::string& archive, std::string_view suffix) {
    // Returns the first member whose name ends with `suffix`. Its offset and size locate the
    // member's data inside `archive`.
    auto members = listTarMembers(std::as_bytes(std::span(archive)));
    EXPECT_TRUE(members.hasValue());
    for (const auto& member : members.value()) {
        if (member.name.ends_with(suffix)) {
            return member;
        }
    }
    ADD_FAILURE() << "fixture lacks " << suffix;
    return {};
}

void expectMatchesStateDump(const NemoCheckpoint& checkpoint) {
    testing::expectFixtureConfig(checkpoint.config());
    const auto manifest = testing::fixtureManifest();
    // Equal counts, together with every manifest tensor being found, mean the checkpoint holds no
    // tensor beyond the dump.
    ASSERT_EQ(checkpoint.tensors().size(), manifest["tensors"].size());
    testing::expectFixtureTensors(checkpoint, [](const std::string&) { return true; });
}

TEST(NemoCheckpoint, ReadsTheFixtureExactlyAsNeMoDumpedIt) {
    auto checkpoint = NemoCheckpoint::open(tinyFixture() / "tiny.nemo");
    ASSERT_TRUE(checkpoint) << checkpoint.error().description;
    expectMatchesStateDump(*checkpoint);
    EXPECT_EQ(checkpoint->jointOutputIndex(), 2);
    EXPECT_FALSE(checkpoint->find("encoder.pos_enc.pe"));

    const auto& pieces = checkpoint->tokenizerPieces();
    ASSERT_EQ(pieces.size(), 96U);
    EXPECT_EQ(pieces[0].piece, "<unk>");
    EXPECT_EQ(pieces[0].type, SentencePiece::Type::Unknown);
    EXPECT_EQ(pieces[1].piece, "\xE2\x96\x81t"); // "▁t"
    EXPECT_EQ(pieces[1].type, SentencePiece::Type::Normal);
}

TEST(NemoCheckpoint, ReadsGzipCompressedCheckpointsLikePlainOnes) {
    TemporaryFolder folder;
    writeText(folder / "old.nemo", gzipped(fixtureBytes()));
    auto checkpoint = NemoCheckpoint::open(folder / "old.nemo");
    ASSERT_TRUE(checkpoint) << checkpoint.error().description;
    expectMatchesStateDump(*checkpoint);
}

TEST(NemoCheckpoint, GathersTensorsStoredWithStrides) {
    // Rewrite the pickled strides of joint.pred.weight [32, 32] from (32, 1) to (1, 32): the
    // same storage read as the transpose.
    auto bytes = fixtureBytes();
    const auto name = bytes.find("joint.pred.weight");
    ASSERT_NE(name, std::string::npos);
    // The 5-byte pattern is searched only after the tensor's name. The replacement has the same
    // length, so the rest of the pickle and the archive keep their offsets.
    const auto strides = bytes.find(std::string("K K\x01\x86", 5), name);
    ASSERT_NE(strides, std::string::npos);
    bytes.replace(strides, 5, std::string("K\x01K \x86", 5));
    TemporaryFolder folder;
    writeText(folder / "strided.nemo", bytes);

    auto strided = NemoCheckpoint::open(folder / "strided.nemo");
    auto plain = NemoCheckpoint::open(tinyFixture() / "tiny.nemo");
    ASSERT_TRUE(strided) << strided.error().description;
    ASSERT_TRUE(plain);
    const auto transposed = strided->find("joint.pred.weight")->bytes;
    const auto original = plain->find("joint.pred.weight")->bytes;
    ASSERT_EQ(transposed.size(), original.size());
    // Element (row, column) of the strided tensor must equal element (column, row) of the plain
    // one, 4 bytes each. For row 0, column 1 that is bytes 4 to 7 of one and bytes 128 to 131 of
    // the other.
    for (std::size_t row = 0; row < 32; ++row) {
        for (std::size_t column = 0; column < 32; ++column) {
            EXPECT_EQ(std::memcmp(transposed.data() + (row * 32 + column) * 4,
                                  original.data() + (column * 32 + row) * 4, 4),
                      0);
        }
    }
}

// One way to damage the fixture. `make` turns the fixture bytes into the broken file, `kind` is
// the error open must report, and `mentions` is a phrase its description must contain.
struct BrokenCheckpoint {
    const char* label;
    std::string (*make)(const std::string& fixture);
    Kind kind;
    const char* mentions;
};

// For "archive without a configuration", 1024 bytes keep the first two 512-byte tar blocks,
// followed by two zeroed blocks, tar's end marker. For "cut inside a header", 700 = 512 + 188, so
// the file stops 188 bytes into the second block. For "tar header damaged", the first occurrence
// of the name is in a header, whose checksum then no longer matches. The newline in "rel_pos\n"
// anchors the match to the end of the value.
const BrokenCheckpoint brokenCheckpoints[] = {
    {"empty file", [](const std::string&) { return std::string(); }, Kind::MalformedArchive,
     "is empty"},
    {"archive without a configuration",
     [](const std::string& f) { return f.substr(0, 1024) + std::string(1024, '\0'); },
     Kind::MissingMember, "model_config.yaml"},
    {"not an archive", [](const std::string&) { return std::string(4096, 'x'); },
     Kind::MalformedArchive, "checksum"},
    {"cut in the middle of the weights",
     [](const std::string& f) { return f.substr(0, f.size() / 2); }, Kind::MalformedArchive,
     "truncated"},
    {"cut inside a header", [](const std::string& f) { return f.substr(0, 700); },
     Kind::MalformedArchive, "cut short"},
    {"tar header damaged",
     [](const std::string& f) { return patched(f, "model_config.yaml", "model_config.yamm"); },
     Kind::MalformedArchive, "checksum"},
    {"gzip cut short",
     [](const std::string& f) {
         auto z = gzipped(f);
         // Keeps a third of the compressed bytes, so decompression runs out of input.
         return z.substr(0, z.size() / 3);
     },
     Kind::MalformedArchive, "cut short"},
    {"gzip corrupt",
     [](const std::string& f) {
         auto z = gzipped(f);
         // Bytes 100 to 399 are XORed with a fixed mask, changing 300 bytes of compressed data
         // while the length stays the same.
         for (std::size_t i = 100; i < 400; ++i) {
             z[i] = static_cast<char>(z[i] ^ 0x5A);
         }
         return z;
     },
     Kind::MalformedArchive, "gzip"},
    {"configuration is not YAML",
     [](const std::string& f) {
         // "16000" and "[1600" have the same length; the bracket opens a YAML sequence that is
         // never closed.
         return patched(f, "sample_rate: 16000\nmodel", "sample_rate: [1600\nmodel");
     },
     Kind::MalformedConfig, "YAML"},
    {"another subsampling",
     [](const std::string& f) {
         // The new value is padded with spaces to the length of "dw_striding".
         return patched(f, "subsampling: dw_striding", "subsampling: vggnet     ");
     },
     Kind::WrongArchitecture, "encoder.subsampling"},
    {"another attention", [](const std::string& f) { return patched(f, "rel_pos\n", "abs_pos\n"); },
     Kind::WrongArchitecture, "self_attention_model"},
    {"not a TDT model",
     [](const std::string& f) { return patched(f, "model_type: tdt", "model_type: rnn"); },
     Kind::WrongArchitecture, "decoding.model_type"},
    {"another encoder class",
     [](const std::string& f) {
         return patched(f, "modules.ConformerEncoder", "modules.SqueezeformerEnc");
     },
     Kind::WrongArchitecture, "Squeezeformer"},
    {"weights of another width",
     [](const std::string& f) { return patched(f, "d_model: 64", "d_model: 32"); },
     Kind::WrongArchitecture, "expected float32"},
    {"tokenizer of another size",
     [](const std::string& f) {
         // vocab_size and num_classes both become 95, so the configuration agrees with itself and
         // only the tokenizer's 96 pieces disagree with it.
         return patched(patched(f, "vocab_size: 96", "vocab_size: 95"), "num_classes: 96",
                        "num_classes: 95");
     },
     Kind::WrongArchitecture, "96 pieces"},
    {"tokenizer missing",
     [](const std::string& f) { return patched(f, "_tokenizer.model\n", "_tokenizer.modex\n"); },
     Kind::MissingMember, "tokenizer.modex"},
    {"tokenizer damaged",
     [](const std::string& f) {
         const auto member = fixtureMember(f, "_tokenizer.model");
         auto bytes = f;
         // Only the first 16 bytes of the tokenizer member's data are overwritten. Its tar header
         // and checksum stay intact, so the damage lies in the tokenizer's own contents.
         std::memset(bytes.data() + member.offset, 0xFF, 16);
         return bytes;
     },
     Kind::MalformedTokenizer, "tokenizer model"},
    {"pickle calls an unexpected global",
     [](const std::string& f) {
         return patched(f, "collections\nOrderedDict\n", "subprocess\ncheck_output\n");
     },
     Kind::UnsafePickle, "subprocess.check_output"},
    {"pickle uses an opcode a weight dictionary never needs",
     [](const std::string& f) {
         // Only the one byte in front of "collections" changes; the two bytes before it pin the
         // match to that spot.
         return patched(f,
                        "\x80\x02"
                        "ccollections",
                        "\x80\x02"
                        "icollections");
     },
     Kind::UnsafePickle, "opcode 0x69"},
    {"pickle cut short",
     [](const std::string& f) {
         // Shorten the pickle's own zip record so its STOP falls outside.
         const auto member = fixtureMember(f, "model_weights.ckpt");
         auto bytes = f;
         const auto archive = std::string_view(bytes).substr(member.offset, member.size);
         // The first central directory record (PK\1\2) inside the weights member is taken. The
         // four bytes at 20 and at 24 past it are its compressed and uncompressed sizes, as zip
         // lays them out. Both are halved, say 2000 to 1000, and memcpy reads and writes them
         // without an unaligned pointer access.
         const auto central = archive.find("PK\x01\x02");
         auto* size = bytes.data() + member.offset + central + 20;
         std::uint32_t compressed = 0;
         std::memcpy(&compressed, size, 4);
         compressed /= 2;
         std::memcpy(size, &compressed, 4);
         std::memcpy(size + 4, &compressed, 4);
         return bytes;
     },
     Kind::MalformedWeights, "STOP"},
    {"weights record missing",
     [](const std::string& f) { return patched(f, "/data/0", "/data/Z", true); },
     Kind::MalformedWeights, "missing storage"},
    {"weights zip directory damaged",
     [](const std::string& f) { return patched(f, "PK\x05\x06", "PK\x05\x07", true); },
     Kind::MalformedWeights, "end-of-directory"},
};

class BrokenCheckpointTest : public ::testing::TestWithParam<BrokenCheckpoint> {};

TEST_P(BrokenCheckpointTest, IsRefusedWithAClearError) {
    const auto& broken = GetParam();
    TemporaryFolder folder;
    writeText(folder / "broken.nemo", broken.make(fixtureBytes()));
    auto checkpoint = NemoCheckpoint::open(folder / "broken.nemo");
    ASSERT_FALSE(checkpoint) << broken.label;
    EXPECT_EQ(checkpoint.error().kind, broken.kind) << checkpoint.error().description;
    EXPECT_NE(checkpoint.error().description.find(broken.mentions), std::string::npos)
        << checkpoint.error().description;
}

// caseName turns each label into the test's name, so "gzip cut short" becomes gzip_cut_short.
INSTANTIATE_TEST_SUITE_P(Cases, BrokenCheckpointTest, ::testing::ValuesIn(brokenCheckpoints),
                         testing::caseName);

TEST(NemoCheckpoint, MissingFileNamesThePath) {
    auto checkpoint = NemoCheckpoint::open("/nonexistent/model.nemo");
    ASSERT_FALSE(checkpoint);
    EXPECT_EQ(checkpoint.error().kind, Kind::Unreadable);
    EXPECT_NE(checkpoint.error().description.find("/nonexistent/model.nemo"), std::string::npos);
}

} // namespace
} // namespace quillo::ml
