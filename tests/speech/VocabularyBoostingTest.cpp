// Phrase boosting against NeMo's boosting tree on the tiny fixture (boosting.json, written by
// tools/reference/make_boosting_golden.py): the tree's scores along token sequences, the boosted
// greedy TDT tokens for each clip, phrase list and alpha, and the engine operations around them.

#include "AudioTestFiles.hpp"
#include "SpeechEngineFixture.hpp"
#include "speech/ASR/TDT/TdtDecoderV3.hpp"
#include "speech/Audio/AudioConverter.hpp"
#include "speech/Boosting/BoostingTree.hpp"
#include "speech/Boosting/TermForms.hpp"
#include "speech/ModelSet/ModelNames.hpp"
#include "speech/Tokenizer/SentencePieceEncoder.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

namespace quillo::speech {
namespace {

using testing::readJson;
using testing::tinyFixture;

using TokenLists = std::vector<std::vector<std::int32_t>>;

// Parsed once per test program and shared by every test in the file; each case below reads its
// expected values from this one fixture.
const nlohmann::json& boostingGolden() {
    static const nlohmann::json golden = readJson(tinyFixture() / "boosting.json");
    return golden;
}

// Uses the fixture's context score and depth scaling, so the tree is built with the same
// parameters as NeMo's.
BoostingTree nemoTree(const TokenLists& phrases) {
    const auto& golden = boostingGolden();
    return BoostingTree::build(phrases, golden["context_score"].get<float>(),
                               golden["depth_scaling"].get<float>());
}

// The token lists NeMo was given for the named phrase list.
TokenLists listTokens(const std::string& list) {
    return boostingGolden()["lists"][list]["phrase_tokens"].get<TokenLists>();
}

// NeMo's golden encoder output of a clip as an encoded window (hidden x T).
ml::EncodedWindow goldenEncoder(const std::string& clip) {
    // The index gives the encoder array's shape, hidden by frames, and names a raw float32 file.
    // Exactly that many values are read from the file straight into the window.
    const auto index = readJson(tinyFixture() / "golden" / (clip + ".json"));
    const auto& entry = index["arrays"]["encoder"];
    const auto shape = entry["shape"].get<std::vector<std::int64_t>>();
    std::vector<float> values(static_cast<std::size_t>(shape[0] * shape[1]));
    std::ifstream file(tinyFixture() / "golden" / entry["file"].get<std::string>(),
                       std::ios::binary);
    file.read(reinterpret_cast<char*>(values.data()),
              static_cast<std::streamsize>(values.size() * sizeof(float)));
    ml::EncodedWindow window;
    window.values = std::move(values);
    window.dim = static_cast<std::int32_t>(shape[0]);
    window.frames = static_cast<std::int32_t>(shape[1]);
    // Every frame counts as valid, since NeMo's encoder output carries no padding.
    window.validFrames = window.frames;
    return window;
}

// Walks each token sequence through the tree from the root. At every step it compares the full
// score row over the vocabulary within 1e-5, then advances by the next token. There is one row
// more than there are tokens, so the state reached after the last token is checked too.
TEST(BoostingTree, ScoresAlongTokenSequencesEqualNemosGraph) {
    const auto& table = boostingGolden()["tree_scores"];
    const auto tree = nemoTree(table["phrase_tokens"].get<TokenLists>());
    // The state count must match NeMo's graph exactly, not just the scores.
    EXPECT_EQ(tree.stateCount(), table["states"].get<std::size_t>());
    const auto vocabulary = boostingGolden()["vocab_size"].get<std::size_t>();
    std::vector<float> row(vocabulary);
    for (const auto& entry : table["cases"]) {
        const auto sequence = entry["sequence"].get<std::vector<std::int32_t>>();
        const auto rows = entry["rows"].get<std::vector<std::vector<float>>>();
        ASSERT_EQ(rows.size(), sequence.size() + 1);
        std::int32_t state = BoostingTree::rootState;
        for (std::size_t step = 0; step < rows.size(); ++step) {
            SCOPED_TRACE(::testing::Message() << entry["sequence"].dump() << " after " << step);
            tree.scores(state, row);
            for (std::size_t label = 0; label < vocabulary; ++label) {
                ASSERT_NEAR(row[label], rows[step][label], 1e-5f) << "label " << label;
            }
            if (step < sequence.size()) {
                state = tree.next(state, sequence[step]);
            }
        }
    }
}

// Every path a boosting's tree holds: each term's tokens, then each other form's.
TokenLists treePaths(const VocabularyBoosting& boosting) {
    // Terms come first, then other forms, which is the order the golden lists its phrases in.
    TokenLists paths = boosting.termTokens;
    for (const auto& form : boosting.otherForms) {
        paths.push_back(form.tokens);
    }
    return paths;
}

// Normalising trims the term and turns each run of whitespace, tabs and line breaks included, into
// one space; whitespace alone becomes empty. The sentence-start form upper-cases only the first
// character, across multi-byte letters too. It leaves the rest of the term unchanged, and also
// leaves digits, empty text and bytes that are not UTF-8 unchanged.
TEST(TermForms, PhrasesKeepOneSpaceAndSentencesCapitaliseTheFirstLetter) {
    const std::vector<std::pair<std::string, std::string>> normalised{
        {"  New  York\tTimes \r\n", "New York Times"},
        {"kubectl", "kubectl"},
        {" \t\n", ""},
    };
    for (const auto& [term, expected] : normalised) {
        EXPECT_EQ(normalisedTerm(term), expected) << term;
    }
    const std::vector<std::pair<std::string, std::string>> sentenceStart{
        {"kubectl", "Kubectl"},
        {"iPhone", "IPhone"},
        {"New York Times", "New York Times"},
        {"élan vital", "Élan vital"},
        {"язык", "Язык"},
        {"ωμέγα", "Ωμέγα"},
        {"ǆungla", "Ǆungla"},
        {"3D printer", "3D printer"},
        {"", ""},
        {"\xff\xfe", "\xff\xfe"},
        {"\xc3", "\xc3"}, // not UTF-8: left alone
    };
    for (const auto& [term, expected] : sentenceStart) {
        EXPECT_EQ(sentenceStartForm(term), expected) << term;
    }
}

// A term is boosted as written and as a sentence starting with it writes it. With a tokenizer
// that keeps case the two are different token paths; the tree over both, built from the terms
// by Quillo's own text path, scores every step as NeMo's tree over the same phrases does.
TEST(BoostingTree, SentenceStartFormsOfTermsScoreAsNemosTree) {
    // This tokenizer keeps case, so a term and its capitalised form take different token paths.
    const auto& table = boostingGolden()["case_tree_scores"];
    auto encoder = SentencePieceEncoder::fromFile(std::filesystem::path(QUILLO_FIXTURES_DIR) /
                                                  table["tokenizer"].get<std::string>());
    ASSERT_TRUE(encoder.hasValue()) << encoder.error();
    // Adapts the encoder's ids to the int32 token lists that the boosting takes.
    const VocabularyBoosting::Encode encode = [&](const std::string& text) {
        const auto ids = encoder->encode(text);
        return std::vector<std::int32_t>(ids.begin(), ids.end());
    };
    std::vector<std::string> terms;
    TokenLists termTokens;
    // Each term is normalised before encoding, as the recognizer's text path does.
    for (const auto& term : table["terms"].get<std::vector<std::string>>()) {
        terms.push_back(normalisedTerm(term));
        termTokens.push_back(encode(terms.back()));
    }
    // Capitalised forms are derived from the terms and their tokens, and the boosting's tree
    // covers both.
    auto forms = VocabularyBoosting::sentenceStartForms(terms, termTokens, encode);
    // Options are given in order: alpha, context score, depth scaling. The last two come from the
    // fixture, as in nemoTree.
    const VocabularyBoosting boosting(terms, termTokens,
                                      {1.0f, boostingGolden()["context_score"].get<float>(),
                                       boostingGolden()["depth_scaling"].get<float>()},
                                      forms);
    EXPECT_EQ(treePaths(boosting), table["phrase_tokens"].get<TokenLists>());
    EXPECT_EQ(boosting.tree.stateCount(), table["states"].get<std::size_t>());

    std::vector<float> row(table["vocab_size"].get<std::size_t>());
    for (const auto& walk : table["cases"]) {
        const auto sequence = walk["sequence"].get<std::vector<std::int32_t>>();
        // Checks that the golden sequence is what this tokenizer makes of the walk's text, so the
        // score rows line up with the tokens used.
        EXPECT_EQ(sequence, encode(walk["text"].get<std::string>()));
        const auto rows = walk["rows"].get<std::vector<std::vector<float>>>();
        std::int32_t state = BoostingTree::rootState;
        for (std::size_t step = 0; step < rows.size(); ++step) {
            SCOPED_TRACE(walk["text"].get<std::string>() + " after " + std::to_string(step));
            boosting.tree.scores(state, row);
            for (std::size_t label = 0; label < row.size(); ++label) {
                ASSERT_NEAR(row[label], rows[step][label], 1e-5f) << "label " << label;
            }
            if (step < sequence.size()) {
                state = boosting.tree.next(state, sequence[step]);
            }
        }
    }
    // A capitalised form that made it into the text is reported as the term the user wrote.
    const auto capitalised = encode("Kubectl");
    const std::vector<int> tokens(capitalised.begin(), capitalised.end());
    // Every token is flagged as boosted, so the whole capitalised path counts toward finding the
    // term.
    EXPECT_EQ(boosting.appliedTerms(tokens, std::vector<bool>(tokens.size(), true)),
              std::vector<std::string>{"kubectl"});
}

// Lists of empty phrases build an empty tree with no highest token.
TEST(BoostingTree, NoPhrasesScoresNothingAndStaysAtTheRoot) {
    const TokenLists none{{}, {}};
    const auto tree = BoostingTree::build(none, 1.0f, 2.0f);
    EXPECT_TRUE(tree.empty());
    EXPECT_EQ(tree.maxToken(), -1);
    // The row starts at 7 so the test shows that scores overwrites every entry with 0 rather than
    // leaving it as it was.
    std::vector<float> row(8, 7.0f);
    tree.scores(BoostingTree::rootState, row);
    EXPECT_EQ(row, std::vector<float>(8, 0.0f));
    // Any token taken from the root stays at the root.
    EXPECT_EQ(tree.next(BoostingTree::rootState, 3), BoostingTree::rootState);
}

// The decoding loop of the engine on NeMo's own encoder output, with and without the tree.
class BoostedDecoding : public ::testing::Test {
protected:
    ModelSet models = testing::tinyModels();

    // Decodes a clip's NeMo encoder output with a fresh decoder state. Boosting is turned on only
    // for a non-null tree, so nullptr runs the plain decoder. All encoder frames count as audio.
    TdtHypothesis decode(const std::string& clip, std::shared_ptr<const BoostingTree> tree,
                         float alpha) {
        const auto encoder = goldenEncoder(clip);
        auto state = TdtDecoderState::make(2, 32);
        TdtDecoderV3 decoder(testing::tinyConfig());
        if (tree) {
            decoder.useBoosting(std::move(tree), alpha);
        }
        auto hypothesis = decoder.decodeWithTimings(encoder, *models.networks, state,
                                                    {.actualAudioFrames = encoder.frames});
        // On failure the expectation records the error and an empty hypothesis comes back, so the
        // caller's comparisons fail instead of reading an error value.
        EXPECT_TRUE(hypothesis.hasValue()) << hypothesis.error().description();
        return hypothesis.valueOr(TdtHypothesis{});
    }
};

// For each golden decoding, a tree built from the named list at the golden alpha must give NeMo's
// tokens and their frames.
TEST_F(BoostedDecoding, TokensEqualNemosForEveryClipPhraseListAndAlpha) {
    int changed = 0;
    for (const auto& expected : boostingGolden()["decodings"]) {
        const auto clip = expected["clip"].get<std::string>();
        const auto list = expected["list"].get<std::string>();
        const auto alpha = expected["alpha"].get<float>();
        SCOPED_TRACE(clip + " " + list + " alpha " + std::to_string(alpha));
        const auto tree = std::make_shared<const BoostingTree>(nemoTree(listTokens(list)));
        const auto hypothesis = decode(clip, tree, alpha);
        EXPECT_EQ(hypothesis.ySequence, expected["tokens"].get<std::vector<int>>());
        EXPECT_EQ(hypothesis.timestamps, expected["token_frames"].get<std::vector<int>>());
        // A token is flagged where the boosting overruled the joint; the first such token makes
        // the result differ from the unboosted one, so flags and change go together.
        ASSERT_EQ(hypothesis.boostedTokens.size(), hypothesis.ySequence.size());
        const bool anyBoosted =
            std::ranges::find(hypothesis.boostedTokens, true) != hypothesis.boostedTokens.end();
        EXPECT_EQ(anyBoosted, expected["changed"].get<bool>());
        changed += expected["changed"].get<bool>() ? 1 : 0;
    }
    EXPECT_GE(changed, 10); // the goldens do exercise boosting
}

// Terms as a user types them (several words, odd spacing, capitals) through the recogniser's
// text path: the same phrases NeMo was given, and the same boosted tokens on every clip.
TEST_F(BoostedDecoding, TypedTermListsBoostAsNemoDoes) {
    // Only lists the fixture gives as typed terms are run. Each one is built through
    // recognizer->boosting at each decoding's alpha, and its tree paths must equal the phrases
    // NeMo was given.
    auto recognizer = testing::tinyRecognizer();
    ASSERT_TRUE(recognizer);
    int decoded = 0;
    for (const auto& [name, list] : boostingGolden()["lists"].items()) {
        if (!list.contains("terms")) {
            continue;
        }
        SCOPED_TRACE(name);
        for (const auto& expected : boostingGolden()["decodings"]) {
            if (expected["list"] != name) {
                continue;
            }
            const auto alpha = expected["alpha"].get<float>();
            auto boosting =
                recognizer->boosting(list["terms"].get<std::vector<std::string>>(),
                                     {alpha, boostingGolden()["context_score"].get<float>(),
                                      boostingGolden()["depth_scaling"].get<float>()});
            ASSERT_TRUE(boosting.hasValue() && *boosting);
            EXPECT_EQ(treePaths(**boosting), list["phrase_tokens"].get<TokenLists>());
            // An aliasing shared_ptr: it points at the boosting's tree but shares ownership of the
            // whole boosting, which keeps the tree alive for the decode.
            const std::shared_ptr<const BoostingTree> tree(*boosting, &(*boosting)->tree);
            const auto clip = expected["clip"].get<std::string>();
            EXPECT_EQ(decode(clip, tree, alpha).ySequence,
                      expected["tokens"].get<std::vector<int>>())
                << clip << " alpha " << alpha;
            ++decoded;
        }
    }
    // Requires at least 6 decodings, so the loop cannot pass by skipping every list.
    EXPECT_GE(decoded, 6);
}

// A null tree, and a default-built tree even at alpha 5, must both leave NeMo's unboosted tokens
// unchanged. Only the null tree is checked for an empty flag list.
TEST_F(BoostedDecoding, WithoutATreeOrWithAnEmptyOneTokensEqualTheUnboostedGoldens) {
    for (const char* clip : {"short", "medium", "long"}) {
        SCOPED_TRACE(clip);
        const auto golden = readJson(tinyFixture() / "golden" / (std::string(clip) + ".json"));
        const auto plain = decode(clip, nullptr, 0.0f);
        EXPECT_EQ(plain.ySequence, golden["tokens"].get<std::vector<int>>());
        EXPECT_TRUE(plain.boostedTokens.empty());
        const auto empty = decode(clip, std::make_shared<const BoostingTree>(), 5.0f);
        EXPECT_EQ(empty.ySequence, golden["tokens"].get<std::vector<int>>());
    }
}

// The tree state the tokens led to is carried by the decoder state into the next window, and a
// state from another (larger) tree falls back to the root instead of reading past this one.
TEST_F(BoostedDecoding, TreeStateFollowsTheEmittedTokensAndSurvivesAnotherTree) {
    const auto tokens = listTokens("den");
    const auto tree = std::make_shared<const BoostingTree>(nemoTree(tokens));
    const auto encoder = goldenEncoder("short");
    auto state = TdtDecoderState::make(2, 32);
    // The stale value must not be read as a state of this tree; decoding starts from the root
    // instead.
    state.boostingState = 1000;
    TdtDecoderV3 decoder(testing::tinyConfig());
    decoder.useBoosting(tree, 0.1f);
    auto hypothesis = decoder.decodeWithTimings(encoder, *models.networks, state,
                                                {.actualAudioFrames = encoder.frames});
    ASSERT_TRUE(hypothesis.hasValue()) << hypothesis.error().description();
    // Replays the emitted tokens through the tree from the root. The decoder must leave its state
    // exactly there, which also shows that the stale 1000 was treated as the root.
    std::int32_t walked = BoostingTree::rootState;
    for (const int token : hypothesis->ySequence) {
        walked = tree->next(walked, token);
    }
    EXPECT_EQ(state.boostingState, walked);
    // Reset returns the carried tree state to the root.
    state.reset();
    EXPECT_EQ(state.boostingState, BoostingTree::rootState);
}

// Boosting on the recogniser of the tiny model: a request with a term list decodes boosted and
// its result names the terms the boosting put into the text; a request without one gives the
// unboosted text, whatever other requests asked for.
TEST(VocabularyBoostingOnTinyModel, TermsChangeTheirRequestsTextAndAreReported) {
    auto recognizer = testing::tinyRecognizer();
    ASSERT_TRUE(recognizer);
    const auto clip = tinyFixture() / "clips" / "short.wav";
    // A request without terms is decoded first as the baseline: unboosted text and no applied
    // terms.
    const auto plain = recognizer->transcribe(clip);
    ASSERT_TRUE(plain.hasValue()) << plain.error().description();
    EXPECT_FALSE(plain->ctcAppliedTerms.has_value());

    // Terms are normalised and repeats are dropped: " tin " and "tin" give one term, and the
    // whitespace-only term goes, leaving "tin" and "your". The options set only alpha, to 0.3.
    auto boosting = recognizer->boostingFromTokens({" tin ", "your", "tin", "  "},
                                                   {{1, 8}, {66}, {1, 8}, {5}}, {0.3f});
    ASSERT_TRUE(boosting.hasValue() && *boosting);
    EXPECT_EQ((*boosting)->terms, (std::vector<std::string>{"tin", "your"}));
    const RecognitionRequest boosted{*boosting};
    const auto first = recognizer->transcribe(clip, boosted);
    ASSERT_TRUE(first.hasValue()) << first.error().description();
    EXPECT_NE(first->text, plain->text);
    EXPECT_NE(first->text.find("tin"), std::string::npos) << first->text;
    EXPECT_EQ(first->ctcAppliedTerms, std::vector<std::string>{"tin"});
    const auto again = recognizer->transcribe(clip, boosted);
    ASSERT_TRUE(again.hasValue());
    EXPECT_EQ(again->text, first->text); // each request starts from the tree's root

    // After boosted requests, a plain request must still give the baseline text and no applied
    // terms, so boosting does not stay on the recognizer.
    const auto off = recognizer->transcribe(clip);
    ASSERT_TRUE(off.hasValue());
    EXPECT_EQ(off->text, plain->text);
    EXPECT_FALSE(off->ctcAppliedTerms.has_value());

    // When every term normalises to nothing, the call succeeds but yields no boosting.
    auto nothingLeft = recognizer->boostingFromTokens({" "}, {{3}});
    ASSERT_TRUE(nothingLeft.hasValue());
    EXPECT_FALSE(*nothingLeft);
}

// Each bad input is refused with an error whose description contains the given text. The cases
// are: term and token-list counts that differ, a token id the model's vocabulary lacks (96), a
// negative id, and an alpha, context score or depth scaling that is not a finite number of 0 or
// more.
TEST(VocabularyBoostingOnTinyModel, BadTermsAndStrengthsAreRefused) {
    auto recognizer = testing::tinyRecognizer();
    ASSERT_TRUE(recognizer);
    struct Case {
        std::vector<std::string> terms;
        TokenLists tokens;
        VocabularyBoostingOptions options;
        std::string message;
    };
    const float nan = std::nanf("");
    const std::vector<Case> cases{
        {{"a", "b"}, {{1}}, {}, "one token list per term"},
        {{"blank"}, {{96}}, {}, "\"blank\" has token 96, which the model does not know"},
        {{"negative"}, {{-1}}, {}, "has token -1"},
        {{"tin"}, {{1, 8}}, {nan, 1.0f, 2.0f}, "finite numbers of 0 or more"},
        {{"tin"}, {{1, 8}}, {0.5f, -1.0f, 2.0f}, "finite numbers of 0 or more"},
        {{"tin"}, {{1, 8}}, {0.5f, 1.0f, INFINITY}, "finite numbers of 0 or more"},
    };
    for (const auto& bad : cases) {
        SCOPED_TRACE(bad.message);
        const auto result = recognizer->boostingFromTokens(bad.terms, bad.tokens, bad.options);
        ASSERT_FALSE(result.hasValue());
        EXPECT_NE(result.error().description().find(bad.message), std::string::npos)
            << result.error().description();
    }
}

// Terms as text go through the set's own tokenizer; a set compiled before sets carried their
// tokenizer refuses text terms clearly but still transcribes.
TEST(VocabularyBoostingOnTinyModel, TextTermsAreEncodedWithTheSetsTokenizer) {
    auto recognizer = testing::tinyRecognizer();
    ASSERT_TRUE(recognizer);
    const auto clip = tinyFixture() / "clips" / "short.wav";
    // Boosting by text must match boosting by the same tokens. "  tin" and "your" encode to {1, 8}
    // and {66}, so both requests give the same text and both report "tin".
    auto byTokensBoosting = recognizer->boostingFromTokens({"tin"}, {{1, 8}}, {0.3f});
    ASSERT_TRUE(byTokensBoosting.hasValue());
    const auto byTokens = recognizer->transcribe(clip, RecognitionRequest{*byTokensBoosting});
    ASSERT_TRUE(byTokens.hasValue());

    auto byTextBoosting = recognizer->boosting({"  tin", "your"}, {0.3f});
    ASSERT_TRUE(byTextBoosting.hasValue() && *byTextBoosting);
    EXPECT_EQ((*byTextBoosting)->termTokens, (TokenLists{{1, 8}, {66}}));
    const auto byText = recognizer->transcribe(clip, RecognitionRequest{*byTextBoosting});
    ASSERT_TRUE(byText.hasValue());
    EXPECT_EQ(byText->text, byTokens->text);
    EXPECT_EQ(byText->ctcAppliedTerms, std::vector<std::string>{"tin"});

    testing::TempDir dir;
    // A copy of the compiled set without its tokenizer file still opens. It refuses text terms
    // with a message about the tokenizer but still transcribes, unboosted, so its text differs
    // from the boosted one.
    const auto older = dir / "parakeet-tdt-0.6b-v3";
    std::filesystem::copy(testing::compiledTinySet(), older,
                          std::filesystem::copy_options::recursive);
    std::filesystem::remove(older / ModelNames::ASR::tokenizerFile);
    auto olderRecognizer = Recognizer::open(ModelStore(older));
    ASSERT_TRUE(olderRecognizer.hasValue()) << olderRecognizer.error().description();
    const auto refused = (*olderRecognizer)->boosting({"tin"});
    ASSERT_FALSE(refused.hasValue());
    EXPECT_NE(refused.error().description().find("needs the model's tokenizer"), std::string::npos);
    const auto plain = (*olderRecognizer)->transcribe(clip);
    ASSERT_TRUE(plain.hasValue());
    EXPECT_NE(plain->text, byText->text);
}

// quillo-transcribe --boost / --boost-file as a user runs them.
TEST(TranscribeCliBoosting, TermsFromTheCommandLineAndFilesBoostTheText) {
    testing::TempDir dir;
    // Runs the built CLI with --json on the clip, sending stdout to out and stderr to err. run
    // returns the raw status from std::system and the first line of stdout.
    const std::string command = std::string(QUILLO_BINARY_DIR) + "/cli/quillo-transcribe --model " +
                                testing::compiledTinySet().string() + " --json ";
    const auto clip = (tinyFixture() / "clips" / "short.wav").string();
    const auto run = [&](const std::string& options) {
        const auto out = dir / "out";
        const int status = std::system(
            (command + options + " " + clip + " >" + out.string() + " 2>" + (dir / "err").string())
                .c_str());
        std::ifstream stream(out);
        std::string line;
        std::getline(stream, line);
        return std::pair{status, line};
    };
    const auto [plainStatus, plainLine] = run("");
    ASSERT_EQ(plainStatus, 0);
    const auto plain = nlohmann::json::parse(plainLine);
    // Without boost options, the JSON has no ctcAppliedTerms key.
    EXPECT_FALSE(plain.contains("ctcAppliedTerms"));

    // The default strength, 0.5, brings "tin" in on this clip as 0.3 does.
    std::ofstream(dir / "terms.txt") << "your\r\n\ntin\n";
    // Comma-separated terms, a file, and both together (which repeats "your") must each report
    // only "tin" as applied.
    for (const std::string& options :
         {std::string("--boost 'tin, your'"), "--boost-file " + (dir / "terms.txt").string(),
          "--boost your --boost-file " + (dir / "terms.txt").string()}) {
        SCOPED_TRACE(options);
        const auto [status, line] = run(options);
        ASSERT_EQ(status, 0);
        const auto boosted = nlohmann::json::parse(line);
        EXPECT_NE(boosted["text"], plain["text"]);
        EXPECT_EQ(boosted["ctcAppliedTerms"], nlohmann::json::array({"tin"}));
    }

    // For a missing terms file, WEXITSTATUS takes exit code 1 out of the wait status, nothing
    // reaches stdout, and stderr says the path cannot be read.
    const auto [missingStatus, missingLine] = run("--boost-file " + (dir / "none.txt").string());
    EXPECT_EQ(WEXITSTATUS(missingStatus), 1);
    EXPECT_TRUE(missingLine.empty());
    std::ifstream errors(dir / "err");
    const std::string message{std::istreambuf_iterator<char>(errors), {}};
    EXPECT_NE(message.find("cannot read " + (dir / "none.txt").string()), std::string::npos)
        << message;
}

} // namespace
} // namespace quillo::speech
