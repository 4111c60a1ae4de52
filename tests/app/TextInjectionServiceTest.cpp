// Text injection on a real X server: the clipboard is shared with other X clients (xclip), the
// paste goes through XTest into a focused Qt text field.
#include "app/Services/TextInjectionService.hpp"

#include "app/support/TestDesktop.hpp"

#include <QClipboard>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QProcess>
#include <QTest>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace quillo::app {
namespace {

using namespace std::chrono_literals;
using testing::desktopApplication;
using testing::settle;
using testing::SyntheticKeyboard;

class TextInjectionServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { desktopApplication(); }

    void SetUp() override {
        QObject::connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, &field_, [this] {
            if (sinceCall_.isValid()) {
                changes_.push_back(sinceCall_.elapsed());
            }
        });
    }

    void focusField() {
        field_.show();
        field_.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&field_));
        QObject::connect(&field_, &QLineEdit::textChanged, &field_, [this] {
            if (!pastedAt_) {
                pastedAt_ = sinceCall_.elapsed();
            }
        });
    }

    // Another application owns the clipboard: xclip keeps serving the text in the background
    // until someone else takes the clipboard over.
    static void copyElsewhere(const QByteArray& data, const QString& type = "UTF8_STRING") {
        QProcess xclip;
        xclip.setStandardOutputFile(QProcess::nullDevice());
        xclip.setStandardErrorFile(QProcess::nullDevice());
        xclip.start("xclip", {"-selection", "clipboard", "-t", type, "-i"});
        ASSERT_TRUE(xclip.waitForStarted());
        xclip.write(data);
        xclip.closeWriteChannel();
        ASSERT_TRUE(xclip.waitForFinished(5000));
        settle();
    }

    // Reads the clipboard as another application does, while our event loop keeps serving it.
    static QString pasteElsewhere() {
        QProcess xclip;
        xclip.start("xclip", {"-selection", "clipboard", "-o"});
        EXPECT_TRUE(xclip.waitForStarted());
        QElapsedTimer waited;
        waited.start();
        while (xclip.state() != QProcess::NotRunning && waited.elapsed() < 5000) {
            QTest::qWait(10);
        }
        return QString::fromUtf8(xclip.readAllStandardOutput());
    }

    void typeText(const QString& text) {
        sinceCall_.start();
        TextInjectionService::typeText(text);
    }

    // Waits for the clipboard change that follows the injections (or until the longest restore
    // delay has surely passed) and returns when it happened.
    std::optional<qint64> waitForRestore(size_t injections = 1) {
        (void)QTest::qWaitFor([&] { return changes_.size() > injections; },
                              static_cast<int>(TextInjectionService::maximumRestoreDelay.count()) +
                                  1000);
        return changes_.size() > injections ? std::optional{changes_[injections]} : std::nullopt;
    }

    QLineEdit field_;
    SyntheticKeyboard keyboard_;
    QElapsedTimer sinceCall_;
    std::optional<qint64> pastedAt_;
    std::vector<qint64> changes_; // clipboard changes since typeText was called
};

TEST_F(TextInjectionServiceTest, PastesWithAltHeldAndGivesTheOldTextBackAfterThePaste) {
    focusField();
    copyElsewhere("abc");
    keyboard_.press("Alt_L"); // the hotkey, still down after a locked dictation
    typeText("hello world ");
    (void)QTest::qWaitFor([this] { return field_.text() == "hello world "; }, 3000);
    keyboard_.release("Alt_L");
    EXPECT_EQ(field_.text(), "hello world ") << "Ctrl+Alt+V is no paste";

    const auto restoredAt = waitForRestore();
    ASSERT_TRUE(pastedAt_ && restoredAt);
    EXPECT_GT(*restoredAt, *pastedAt_);
    EXPECT_GE(*restoredAt, TextInjectionService::minimumRestoreDelay.count());
    EXPECT_EQ(pasteElsewhere(), "abc");
}

TEST_F(TextInjectionServiceTest, ATargetThatReadsLateStillGetsTheDictation) {
    copyElsewhere("abc");
    typeText("late text"); // no window has focus: nobody answers the keystroke at once
    QTest::qWait(1200);
    EXPECT_EQ(pasteElsewhere(), "late text");
    ASSERT_TRUE(waitForRestore());
    EXPECT_EQ(pasteElsewhere(), "abc");
}

TEST_F(TextInjectionServiceTest, QuickSuccessionPastesEachTextOnceAndRestoresTheUsersText) {
    focusField();
    copyElsewhere("abc");
    typeText("one ");
    TextInjectionService::typeText("two ");
    (void)QTest::qWaitFor([this] { return field_.text().size() >= 8; }, 3000);
    EXPECT_EQ(field_.text(), "one two ");
    ASSERT_TRUE(waitForRestore(2));
    EXPECT_EQ(pasteElsewhere(), "abc");
}

TEST_F(TextInjectionServiceTest, WithoutPlainTextBeforeTheInjectedTextStays) {
    copyElsewhere(QByteArray::fromHex("89504e470d0a1a0a"), "image/png");
    typeText("kept");
    QTest::qWait(static_cast<int>(TextInjectionService::maximumRestoreDelay.count()) + 300);
    EXPECT_EQ(pasteElsewhere(), "kept");
}

TEST_F(TextInjectionServiceTest, SomethingCopiedMeanwhileIsNotOverwritten) {
    copyElsewhere("abc");
    typeText("dictated");
    copyElsewhere("copied by the user");
    QTest::qWait(static_cast<int>(TextInjectionService::maximumRestoreDelay.count()) + 300);
    EXPECT_EQ(pasteElsewhere(), "copied by the user");
}

} // namespace
} // namespace quillo::app
