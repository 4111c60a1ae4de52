// TokenMap terms into token ids, against the ids the sentencepiece package gives with the
// tiny model's tokenizer (as the compiled set carries it), a byte-fallback BPE tokenizer and a
// unigram tokenizer, and against the tokens NeMo boosts for its key phrases; and what broken
// tokenizer files give.

#include "speech/Tokenizer/SentencePieceEncoder.hpp"

#include "SpeechEngineFixture.hpp"
#include "speech/ModelSet/ModelStore.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace quillo::speech {
namespace {

namespace fs = std::filesystem;

const fs::path fixtures(QUILLO_FIXTURES_DIR);

std::string readFile(const fs::path& path) {
    std::ifstream stream(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), {}};
}

SentencePieceEncoder encoderFrom(const fs::path& path) {
    auto encoder = SentencePieceEncoder::fromFile(path);
    EXPECT_TRUE(encoder.hasValue()) << encoder.error();
    return encoder ? std::move(*encoder) : SentencePieceEncoder{};
}

TEST(SentencePieceEncoder, IdsEqualSentencePiecesForTrickyTerms) {
    auto models = ModelStore(testing::compiledTinySet()).load();
    ASSERT_TRUE(models.hasValue()) << models.error().description();
    ASSERT_NE(models->tokenizer, nullptr);
    EXPECT_EQ(models->tokenizer->size(), 96U);
    const std::pair<const char*, SentencePieceEncoder> tokenizers[] = {
        {"tiny", *models->tokenizer},
        {"pieces", encoderFrom(fixtures / "tokenizer-pieces" / "tokenizer.model")},
        {"unigram", encoderFrom(fixtures / "tokenizer-encoding" / "unigram.model")},
    };
    const auto golden =
        nlohmann::json::parse(readFile(fixtures / "tokenizer-encoding" / "golden.json"));
    ASSERT_GT(golden["cases"].size(), 30U);
    for (const auto& entry : golden["cases"]) {
        const auto text = entry["text"].get<std::string>();
        for (const auto& [name, encoder] : tokenizers) {
            SCOPED_TRACE(std::string(name) + ": \"" + text + "\"");
            EXPECT_EQ(encoder.encode(text), entry[name].get<std::vector<int>>())
                << entry[std::string(name) + " pieces"].dump();
        }
    }
}

// The tokens NeMo's boosting tree was built from, for the key phrases of its golden runs.
TEST(SentencePieceEncoder, PhrasesGetTheTokensNemosBoostingTreeUses) {
    auto models = ModelStore(testing::compiledTinySet()).load();
    ASSERT_TRUE(models.hasValue()) << models.error().description();
    ASSERT_NE(models->tokenizer, nullptr);
    const auto golden =
        nlohmann::json::parse(readFile(fixtures / "parakeet-tiny" / "boosting.json"));
    std::vector<nlohmann::json> lists{golden["tree_scores"]};
    for (const auto& [name, list] : golden["lists"].items()) {
        lists.push_back(list);
    }
    std::size_t phrases = 0;
    for (const auto& list : lists) {
        for (std::size_t i = 0; i < list["phrases"].size(); ++i, ++phrases) {
            const auto phrase = list["phrases"][i].get<std::string>();
            EXPECT_EQ(models->tokenizer->encode(phrase),
                      list["phrase_tokens"][i].get<std::vector<int>>())
                << phrase;
        }
    }
    EXPECT_GE(phrases, 10U);
}

// Text that is not UTF-8 is read as SentencePiece reads it: each bad byte one U+FFFD, nothing
// dropped, nothing read past the end.
TEST(SentencePieceEncoder, MalformedUtf8BytesBecomeReplacementCharacters) {
    const auto unigram = encoderFrom(fixtures / "tokenizer-encoding" / "unigram.model");
    EXPECT_EQ(unigram.encode("a\xFF"
                             "b"),
              unigram.encode("a\xEF\xBF\xBD"
                             "b"));
    EXPECT_EQ(unigram.encode("a\xC3"), unigram.encode("a\xEF\xBF\xBD"));
    EXPECT_EQ(unigram.encode("\xED\xA0\x80"), // a surrogate: three bad bytes
              unigram.encode("\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"));
    const auto pieces = encoderFrom(fixtures / "tokenizer-pieces" / "tokenizer.model");
    for (const std::string_view text : {"caf\xC3", "\xF0\x9F", "\x80\x80 x", "\xC0\xAF"}) {
        EXPECT_FALSE(pieces.encode(text).empty()) << text;
    }
}

// A hand-written ModelProto: pieces (text, score, type), the model type and the normaliser's
// rules.
struct Proto {
    std::string bytes;

    static std::string varint(std::uint64_t value) {
        std::string out;
        do {
            out += static_cast<char>((value & 0x7FU) | (value > 0x7FU ? 0x80U : 0U));
            value >>= 7U;
        } while (value != 0);
        return out;
    }
    static std::string field(unsigned number, const std::string& payload) {
        return varint(number << 3U | 2U) + varint(payload.size()) + payload;
    }
    static std::string number(unsigned field, std::uint64_t value) {
        return varint(field << 3U) + varint(value);
    }
    Proto& piece(const std::string& text, int type, float score = 0.0f) {
        const auto bits = std::bit_cast<std::uint32_t>(score);
        std::string fixed(4, '\0');
        std::memcpy(fixed.data(), &bits, 4);
        bytes += field(1, field(1, text) + varint(2U << 3U | 5U) + fixed +
                              number(3, static_cast<unsigned>(type)));
        return *this;
    }
    Proto& modelType(int type) {
        bytes += field(2, number(3, static_cast<unsigned>(type)));
        return *this;
    }
    Proto& charsmap(const std::string& rules) {
        bytes += field(3, field(2, rules));
        return *this;
    }
};

// A BPE merge may pass through a piece the tokenizer marks unused: it is split back into the
// pieces it was merged from unless a later merge swallows it (ids as the sentencepiece package
// gives them for this model).
TEST(SentencePieceEncoder, UnusedPiecesAreMergedThroughButNeverEmitted) {
    constexpr int normal = 1, unknown = 2, unused = 5, bpe = 2;
    const auto proto = Proto{}
                           .piece("<unk>", unknown)
                           .piece("\xE2\x96\x81", normal)
                           .piece("a", normal, -1)
                           .piece("b", normal, -2)
                           .piece("c", normal, -3)
                           .piece("ab", unused, -4)
                           .piece("\xE2\x96\x81"
                                  "ab",
                                  normal, -5)
                           .piece("bc", normal, -6)
                           .modelType(bpe)
                           .bytes;
    auto encoder = SentencePieceEncoder::fromModelProto(std::as_bytes(std::span(proto)));
    ASSERT_TRUE(encoder.hasValue()) << encoder.error();
    const std::pair<const char*, std::vector<int>> cases[] = {
        {"ab", {6}}, {"cab", {1, 4, 2, 3}}, {"abc", {6, 4}}, {"cabab", {1, 4, 2, 3, 2, 3}}};
    for (const auto& [text, ids] : cases) {
        EXPECT_EQ(encoder->encode(text), ids) << text;
    }
}

// A damaged or hand-made tokenizer file is refused with the reason, in our words where the
// fault is a common one, never a crash.
TEST(SentencePieceEncoder, BrokenTokenizerModelsAreRefusedWithTheirReason) {
    const auto tiny = readFile(fixtures / "tokenizer-pieces" / "tokenizer.model");
    const std::string oversizedTrie("\xFF\xFF\x00\x00"
                                    "abcd",
                                    8);
    std::string wildTrie("\x08\x00\x00\x00", 4);
    wildTrie += std::string("\xFF\xFF\xFF\xFF\x61\x01\x00\x00", 8); // root offset huge
    wildTrie += std::string("x\0", 2);
    std::string unterminated("\x00\x04\x00\x00", 4); // 256 empty units, then the replacements
    unterminated += std::string(1024, '\0') + "x";
    const struct Case {
        const char* name;
        std::string bytes;
        const char* reason;
    } cases[] = {
        {"empty", "", "there is no unknown piece"},
        {"not a protobuf", "\x0A\xFF\xFF\xFF\xFF\x0F", "is not a SentencePiece model"},
        {"cut short", tiny.substr(0, tiny.size() / 2), "is not a SentencePiece model"},
        {"no unknown piece", Proto{}.piece("a", 1).bytes, "there is no unknown piece"},
        {"two unknown pieces", Proto{}.piece("<unk>", 2).piece("<u2>", 2).bytes,
         "more than one unknown piece"},
        {"a piece twice", Proto{}.piece("<unk>", 2).piece("a", 1).piece("a", 1).bytes,
         "is already defined"},
        {"an empty piece", Proto{}.piece("<unk>", 2).piece("", 1).bytes, "a piece is empty"},
        {"a piece of NUL bytes", Proto{}.piece("<unk>", 2).piece(std::string(2, '\0'), 1).bytes,
         "the pieces cannot be indexed: failed to insert key: zero-length key"},
        {"an unknown model type", Proto{}.piece("<unk>", 2).modelType(9).bytes,
         "no pieces are loaded"},
        {"rules cut short", Proto{}.piece("<unk>", 2).charsmap("\x01\x00").bytes,
         "the normalisation rules are cut short"},
        {"a trie larger than the rules", Proto{}.piece("<unk>", 2).charsmap(oversizedTrie).bytes,
         "does not fit their 8 bytes"},
        // The library would follow these out of bounds when encoding.
        {"a trie pointing outside itself", Proto{}.piece("<unk>", 2).charsmap(wildTrie).bytes,
         "the normalisation rules' trie points outside itself"},
        {"an unterminated replacement", Proto{}.piece("<unk>", 2).charsmap(unterminated).bytes,
         "last replacement is not terminated"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto encoder = SentencePieceEncoder::fromModelProto(std::as_bytes(std::span(c.bytes)));
        ASSERT_FALSE(encoder.hasValue());
        EXPECT_TRUE(encoder.error().starts_with("tokenizer model: ")) << encoder.error();
        EXPECT_NE(encoder.error().find(c.reason), std::string::npos) << encoder.error();
    }
    auto missing = SentencePieceEncoder::fromFile(fixtures / "no-such.model");
    ASSERT_FALSE(missing.hasValue());
    EXPECT_NE(missing.error().find("cannot open the tokenizer"), std::string::npos);
}

} // namespace
} // namespace quillo::speech
