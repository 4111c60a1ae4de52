// One whole dictation with every real part in place: the default hotkey (right Ctrl) goes down on a
// private X server, a sentence is spoken into the PulseAudio microphone, the key goes up, the
// recording is transcribed by a cloud server on 127.0.0.1 and the text is pasted into the
// focused window.
#include "app/Platform/Keys/X11KeyEventTap.hpp"
#include "app/Services/Recording/AudioRecorderService.hpp"
#include "app/support/DictationRig.hpp"
#include "app/support/TestDesktop.hpp"

#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>

namespace quillo::app {
namespace {

// Holds the hotkey while the rig's sentence is spoken into the focused `field`, then waits for
// `text()` to hold something.
void dictateInto(QWidget& field, testing::DictationRig& rig, const std::function<QString()>& text) {
    field.show();
    field.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&field));

    testing::SyntheticKeyboard keyboard;
    keyboard.press("Control_R");
    ASSERT_TRUE(rig.speakOnceRecording());
    keyboard.release("Control_R");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !text().isEmpty(); }, 30'000));
}

TEST(DictationEndToEndTest, HoldSpeakReleaseTypesTheCloudTranscriptIntoTheFocusedWindow) {
    testing::desktopApplication();
    testing::DictationRig rig(std::make_unique<X11KeyEventTap>(testing::desktopDisplay()));
    ASSERT_TRUE(rig.start());
    QLineEdit field;
    dictateInto(field, rig, [&] { return field.text(); });

    EXPECT_EQ(field.text(), rig.expectedText());
    EXPECT_EQ(rig.appState.lastTranscript(), field.text());
    const auto requests = rig.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].body.find("RIFF"), std::string::npos) << "the recording went up";
    EXPECT_FALSE(QFile::exists(AudioRecorderService::recordingFilePath()));
}

TEST(DictationEndToEndTest, SpokenCommandsArriveAsPunctuationAndALineBreak) {
    testing::desktopApplication();
    testing::DictationRig rig(std::make_unique<X11KeyEventTap>(testing::desktopDisplay()));
    rig.server.script({test::ScriptedAnswer(
        200, R"({"text":" Hello from Quillo, comma, new line. Is it ready? Question mark.",)"
             R"("segments":[]})")});
    rig.appState.setVoiceCommands(true);
    ASSERT_TRUE(rig.start());

    QPlainTextEdit field;
    dictateInto(field, rig, [&] { return field.toPlainText(); });
    EXPECT_EQ(field.toPlainText(), QStringLiteral("Hello from Quillo,\nIs it ready? "));
}

} // namespace
} // namespace quillo::app
