// Token ids to text as SentencePiece decodes them, against the text NeMo's tokenizer gives for a
// tokenizer with control, unknown, byte-fallback and user-defined pieces.

#include "speech/Tokenizer/PieceTable.hpp"

#include "ml/Checkpoint/SentencePieceModel.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace quillo::speech {
namespace {

// The fixture folder holds tokenizer.model and golden.json and sits under the build-configured
// QUILLO_FIXTURES_DIR.
const std::filesystem::path fixture =
    std::filesystem::path(QUILLO_FIXTURES_DIR) / "tokenizer-pieces";

// Reads the whole file as raw bytes. A file that cannot be opened yields an empty string.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream stream(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), {}};
}

// Holds the model's pieces split three ways, all by piece id: the text goes in the map, and the
// type and score go in parallel vectors.
struct Tokenizer {
    std::map<int, std::string> vocabulary;
    std::vector<PieceTable::Type> types;
    std::vector<float> scores;
};

// Copies each parsed piece's text, type and score in id order, so a piece's position in each
// vector equals its id.
Tokenizer readTokenizer() {
    const auto bytes = readFile(fixture / "tokenizer.model");
    auto pieces = ml::readSentencePieces(std::as_bytes(std::span(bytes)));
    EXPECT_TRUE(pieces.hasValue());
    Tokenizer tokenizer;
    for (std::size_t id = 0; id < pieces->size(); ++id) {
        const auto& piece = (*pieces)[id];
        tokenizer.vocabulary[static_cast<int>(id)] = piece.piece;
        tokenizer.types.push_back(piece.type);
        tokenizer.scores.push_back(piece.score);
    }
    return tokenizer;
}

TEST(PieceTable, TextEqualsNemosForEveryKindOfPiece) {
    const auto golden = nlohmann::json::parse(readFile(fixture / "golden.json"));
    const auto tokenizer = readTokenizer();
    // With the stored types, and typed by shape as a set compiled before they were kept.
    const PieceTable typed =
        PieceTable::make(tokenizer.vocabulary, tokenizer.types, tokenizer.scores);
    // Given only the vocabulary, the table has to work out each piece's type from its text, and it
    // must still decode every golden case exactly.
    const PieceTable byShape = PieceTable::make(tokenizer.vocabulary);
    // Each golden case names a list of token ids and the text expected for them.
    for (const auto& entry : golden["cases"]) {
        SCOPED_TRACE(entry["name"].get<std::string>());
        const auto ids = entry["ids"].get<std::vector<int>>();
        const auto expected = entry["text"].get<std::string>();
        EXPECT_EQ(typed.text(ids), expected);
        EXPECT_EQ(byShape.text(ids), expected);
    }
}

TEST(PieceTable, ByteRunGivesItsCharacterToItsLastTokenAndStrangersGiveNothing) {
    const auto tokenizer = readTokenizer();
    const auto table = PieceTable::make(tokenizer.vocabulary, tokenizer.types, tokenizer.scores);
    // Searches the vocabulary linearly for a piece's id. A missing piece fails the test and yields
    // -1.
    auto id = [&](const std::string& piece) {
        for (const auto& [token, text] : tokenizer.vocabulary) {
            if (text == piece) {
                return token;
            }
        }
        ADD_FAILURE() << piece;
        return -1;
    };
    const std::vector<int> ids{id("<s>"),    id("▁"),     id("<0xE2>"), id("<0x82>"),
                               id("<0xAC>"), id("<unk>"), 100000,       -1};
    // surfaces gives one string per id. The control piece gives nothing and "▁" gives a space. The
    // three byte pieces give nothing until the last one, which carries the whole assembled
    // character. The unknown piece, id 100000 and a negative id all give empty strings.
    EXPECT_EQ(table.surfaces(ids), (std::vector<std::string>{"", " ", "", "", "€", "", "", ""}));
    EXPECT_EQ(table.find(id("<unk>"))->type, PieceTable::Type::Unknown);
    EXPECT_EQ(table.find(id("Quillo"))->type, PieceTable::Type::UserDefined);
    // find returns nullptr for an id outside the table.
    EXPECT_EQ(table.find(100000), nullptr);
}

TEST(PieceTable, StoredTypesAreReadOrRefusedWithAReason) {
    // Types are given as SentencePiece's numeric codes: here 2, 3, 1 and 6 read as Unknown,
    // Control, Normal and Byte.
    auto stored = PieceTable::parseStored(
        R"({"piece_types": [2, 3, 1, 6], "piece_scores": [0, 0, -1.5, 0]})");
    ASSERT_TRUE(stored.hasValue()) << stored.error();
    EXPECT_EQ(stored->types, (std::vector{PieceTable::Type::Unknown, PieceTable::Type::Control,
                                          PieceTable::Type::Normal, PieceTable::Type::Byte}));
    EXPECT_EQ(stored->scores, (std::vector{0.0f, 0.0f, -1.5f, 0.0f}));
    // Each malformed input pairs with its exact reason: broken JSON, missing scores, lengths that
    // differ, a type outside 1 to 6, and a score that is not a number.
    const std::pair<const char*, const char*> refused[] = {
        {"{\"piece_types\": [", "the piece types are not a JSON object"},
        {R"({"piece_types": [1]})",
         "\"piece_types\" and \"piece_scores\" must be arrays of one length"},
        {R"({"piece_types": [1, 2], "piece_scores": [0]})",
         "\"piece_types\" and \"piece_scores\" must be arrays of one length"},
        {R"({"piece_types": [9], "piece_scores": [0]})",
         "a piece type is not one of SentencePiece's (1-6)"},
        {R"({"piece_types": [1], "piece_scores": ["x"]})", "a piece score is not a number"},
    };
    for (const auto& [json, reason] : refused) {
        SCOPED_TRACE(json);
        auto parsed = PieceTable::parseStored(json);
        ASSERT_FALSE(parsed.hasValue());
        EXPECT_EQ(parsed.error(), reason);
    }
}

} // namespace
} // namespace quillo::speech
