/*
 * Feeds hand-written pickle bytes to unpickleStateDict and checks that each is refused with the
 * expected CheckpointError kind and a description holding an expected phrase. Each row of
 * badPickles becomes one parameter of BadPickleTest, and testing::caseName names the generated
 * cases.
 */
#include "ml/Checkpoint/WeightUnpickler.hpp"

#include "tests/ml/Checkpoint/CheckpointFiles.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillo::ml {
namespace {

using Kind = CheckpointError::Kind;
using namespace std::string_literals;

// One refusal case. label is printed only if the parse wrongly succeeds, kind is the error kind
// required, and mentions is a substring the description must contain.
struct BadPickle {
    const char* label;
    std::string bytes;
    Kind kind;
    const char* mentions;
};

// Joins piece `times` times, so repeated("ab", 3) gives "ababab". A zero or negative count gives
// an empty string.
std::string repeated(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

// Hand-written pickles that a weight dictionary never contains: each must be refused without
// running anything, reading out of bounds or recursing without limit.
const BadPickle badPickles[] = {
    {"calls os.system",
     "\x80\x02"
     "cos\nsystem\nX\x02\x00\x00\x00"
     "id\x85R."s,
     Kind::UnsafePickle, "\"os.system\""},
    {"builds an object with INST", "\x80\x02(ios\nsystem\n."s, Kind::UnsafePickle, "opcode 0x69"},
    {"calls a storage class", "ctorch\nFloatStorage\n)R."s, Kind::UnsafePickle, "storage"},
    {"persistent id that is not a storage",
     "X\x03\x00\x00\x00"
     "abc\x85Q."s,
     Kind::UnsafePickle, "persistent id"},
    {"dictionary inside itself", "}q\x00K\x01h\x00s."s, Kind::MalformedWeights, "stored elsewhere"},
    {"values nested without limit", ")" + repeated("\x85", 40) + ".", Kind::MalformedWeights,
     "nest too deeply"},
    {"no STOP", "}"s, Kind::MalformedWeights, "STOP"},
    {"memo entry never stored", "h\x05."s, Kind::MalformedWeights, "never stored"},
    {"TUPLE without MARK", "K\x01t."s, Kind::MalformedWeights, "MARK"},
    {"tuple of missing items", "\x86."s, Kind::MalformedWeights, "missing items"},
    {"string longer than the pickle", "X\xff\xff\xff\x7f"s, Kind::MalformedWeights, "cut short"},
    {"integer wider than 64 bits", "\x8a\x09" + std::string(9, '\x01') + ".",
     Kind::MalformedWeights, "64 bits"},
    {"top level is not a dictionary", "K\x01."s, Kind::MalformedWeights, "dictionary"},
    {"entry that is not a tensor",
     "}X\x01\x00\x00\x00"
     "aK\x01s."s,
     Kind::MalformedWeights, "\"a\" is not a tensor"},
};

class BadPickleTest : public ::testing::TestWithParam<BadPickle> {};

TEST_P(BadPickleTest, IsRefused) {
    const auto& bad = GetParam();
    // std::span over the std::string covers every char, and as_bytes views them as std::byte
    // without copying. The embedded zero bytes, kept by the s literals in the table, therefore
    // reach the unpickler.
    auto tensors = unpickleStateDict(std::as_bytes(std::span(bad.bytes)));
    // ASSERT ends the case here, because the checks below read error(), which only a failed result
    // holds.
    ASSERT_FALSE(tensors) << bad.label;
    EXPECT_EQ(tensors.error().kind, bad.kind) << tensors.error().description;
    // A substring match lets the wording around the key phrase change without breaking the case.
    EXPECT_NE(tensors.error().description.find(bad.mentions), std::string::npos)
        << tensors.error().description;
}

INSTANTIATE_TEST_SUITE_P(Cases, BadPickleTest, ::testing::ValuesIn(badPickles), testing::caseName);

} // namespace
} // namespace quillo::ml
