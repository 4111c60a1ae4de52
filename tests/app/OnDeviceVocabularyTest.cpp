// A dictation recognised on the device with the tiny model, before and after a term joins the
// personal vocabulary: the vocabulary travels from the settings to the engine and changes the
// text it writes; the switch takes it back out; a model set without its tokenizer still
// transcribes and says why it cannot boost.
#include "app/Services/OnDevice/ParakeetTranscriptionService.hpp"
#include "app/Services/OnDevice/VocabularyBoostFeed.hpp"
#include "app/State/AppState.hpp"
#include "app/support/QtTestApp.hpp"
#include "speech/Audio/AudioConverter.hpp"
#include "speech/support/HubTestSupport.hpp"

#include <QSettings>
#include <QTest>

#include <gtest/gtest.h>

namespace quillo::test {
namespace {

namespace fs = std::filesystem;
using app::AppState;
using app::ParakeetTranscriptionService;
using app::VocabularyBoostStrength;

constexpr int patienceMs = 60'000;

app::RecordedAudio clip(const std::string& name) {
    auto samples = speech::AudioConverter().resampleAudioFile(
        fs::path(QUILLO_FIXTURES_DIR) / "parakeet-tiny" / "clips" / (name + ".wav"));
    if (!samples) {
        ADD_FAILURE() << samples.error().description();
        return {};
    }
    return {std::move(*samples), 16000};
}

class OnDeviceVocabularyTest : public ::testing::Test {
protected:
    OnDeviceVocabularyTest() {
        ensureQtApp();
        fs::copy(compiledTinySet(), modelFolder, fs::copy_options::recursive);
        // The tiny model's weights are random: its confidence sits at the floor, below 0.3.
        transcription.setConfidenceThreshold(0);
        // The strength the boosting goldens show changing this clip's text.
        state.setVocabularyBoostStrength(VocabularyBoostStrength::strong);
    }

    QString dictate() {
        std::optional<ParakeetTranscriptionService::Result> result;
        transcription.transcribe(clip("medium"), [&](auto answer) { result = std::move(answer); });
        EXPECT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, patienceMs));
        if (!result || !*result) {
            ADD_FAILURE() << (result ? result->error().description().toStdString() : "no answer");
            return {};
        }
        return **result;
    }

    TemporaryFolder folder;
    fs::path modelFolder = folder.path() / "set";
    AppState state{std::make_unique<QSettings>(
        QString::fromStdString((folder.path() / "settings.ini").string()), QSettings::IniFormat)};
    ParakeetTranscriptionService transcription{QString::fromStdString(modelFolder.string())};
    app::VocabularyBoostFeed feed{state, transcription};
};

TEST_F(OnDeviceVocabularyTest, AddingATermChangesTheDictatedTextAndTheSwitchTakesItBack) {
    const QString plain = dictate();
    ASSERT_FALSE(plain.isEmpty());
    EXPECT_FALSE(plain.split(u' ').contains(QStringLiteral("tin")));

    ASSERT_TRUE(state.addWord(QStringLiteral("tin")));
    const QString boosted = dictate();
    EXPECT_NE(boosted, plain);
    EXPECT_TRUE(boosted.split(u' ').contains(QStringLiteral("tin"))) << boosted.toStdString();
    EXPECT_TRUE(state.vocabularyBoostProblem().isEmpty());

    state.setBoostVocabulary(false);
    EXPECT_EQ(dictate(), plain);
    state.setBoostVocabulary(true);
    EXPECT_EQ(dictate(), boosted);
}

TEST_F(OnDeviceVocabularyTest, ASetWithoutItsTokenizerTranscribesAndSaysWhyItCannotBoost) {
    fs::remove(modelFolder / "tokenizer.model");
    const QString plain = dictate();
    ASSERT_TRUE(state.addWord(QStringLiteral("tin")));
    EXPECT_EQ(dictate(), plain);
    // The settings window shows why; turning boosting off clears it.
    EXPECT_TRUE(state.vocabularyBoostProblem().contains(QStringLiteral("tokenizer")))
        << state.vocabularyBoostProblem().toStdString();
    state.setBoostVocabulary(false);
    EXPECT_EQ(dictate(), plain);
    EXPECT_TRUE(state.vocabularyBoostProblem().isEmpty());
}

} // namespace
} // namespace quillo::test
