// Learn Selection against real X11 selections on the test's own X server: the PRIMARY
// selection held by another client (xclip), and the Ctrl+C fallback into another Qt program
// that has a selected text field but leaves PRIMARY empty, with the user's clipboard (every
// format of it) put back afterwards.
#include "QtTestApp.hpp"
#include "app/LearnSelectionAction.hpp"
#include "app/Services/Delivery/SelectionService.hpp"
#include "app/State/AppState.hpp"
#include "app/support/TestDesktop.hpp"

#include <QClipboard>
#include <QMimeData>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QWidget>

#include <gtest/gtest.h>

namespace quillo::app {
namespace {

QClipboard& clipboard() {
    return *QGuiApplication::clipboard();
}

// Another X client holding the PRIMARY selection, as a program does while text is selected.
class PrimaryOwner {
public:
    // Starts xclip on PRIMARY with -quiet so it stays in the foreground as the owner, and closes
    // stdin so it reads the whole text. Then it waits up to 10 s until this process reads the same
    // text back as the Selection, which proves the ownership went through.
    explicit PrimaryOwner(const QString& text) {
        process_.start(
            QStringLiteral("xclip"),
            {QStringLiteral("-selection"), QStringLiteral("primary"), QStringLiteral("-quiet")});
        process_.write(text.toUtf8());
        process_.closeWriteChannel();
        const bool owned = QTest::qWaitFor(
            [&] { return clipboard().text(QClipboard::Selection) == text; }, 10'000);
        EXPECT_TRUE(owned) << "xclip did not take PRIMARY";
    }
    // Ending xclip gives up PRIMARY, so each case in a loop starts with only its own owner.
    ~PrimaryOwner() {
        process_.terminate();
        process_.waitForFinished(5'000);
    }

private:
    QProcess process_;
};

// A second Qt program with a text field (see tests/helpers/SelectionPeer.cpp).
class SelectionPeer {
public:
    // The helper prints its window id as its first line. If no line arrives within 20 s, or the
    // line is not a number, window stays 0, which the tests reject.
    SelectionPeer(const QString& text, bool selected) {
        QStringList arguments{text};
        if (selected) {
            arguments << QStringLiteral("--select");
        }
        process_.start(QStringLiteral(QUILLO_BINARY_DIR "/tests/quillo_selection_peer"), arguments);
        EXPECT_TRUE(QTest::qWaitFor([&] { return process_.canReadLine(); }, 20'000));
        window = process_.readLine().trimmed().toULong();
    }
    ~SelectionPeer() {
        process_.terminate();
        process_.waitForFinished(5'000);
    }
    qint64 pid() const { return process_.processId(); }

    unsigned long window = 0;

private:
    QProcess process_;
};

class LearnSelectionTest : public ::testing::Test {
protected:
    // Collects the one toast a trigger emits, waiting up to 10 s. The connection is removed before
    // returning, because the lambda captures a local. A missing toast becomes "(no toast)", so the
    // message comparison fails with a readable value.
    LearnSelectionToast learn() {
        std::optional<LearnSelectionToast> toast;
        const auto connection =
            QObject::connect(&action, &LearnSelectionAction::toastRequested,
                             [&](const LearnSelectionToast& shown) { toast = shown; });
        action.trigger();
        test::awaitValue(toast, std::chrono::seconds(10));
        QObject::disconnect(connection);
        return toast.value_or(LearnSelectionToast{QStringLiteral("(no toast)"), std::nullopt});
    }

    // Members are built in declaration order. The application comes first, tmp comes before the
    // settings file inside it, and appState and selection come before the action built from them.
    QApplication& application = testing::desktopApplication();
    QTemporaryDir tmp;
    // The settings live in a fresh temporary directory, so every test starts with an empty
    // vocabulary and the real settings are left alone.
    AppState appState{
        std::make_unique<QSettings>(tmp.filePath("settings.ini"), QSettings::IniFormat)};
    SelectionService selection{testing::desktopDisplay()};
    LearnSelectionAction action{appState, selection};
};

TEST_F(LearnSelectionTest, LearnsTheFirstLineOfThePrimarySelectionWithoutTouchingTheClipboard) {
    clipboard().setText(QStringLiteral("earlier clip"));
    // Only Clipboard-mode changes are counted. The Selection changes caused by xclip are expected
    // here.
    int clipboardChanges = 0;
    QObject::connect(&clipboard(), &QClipboard::changed, [&](QClipboard::Mode mode) {
        clipboardChanges += mode == QClipboard::Clipboard ? 1 : 0;
    });
    struct Case {
        QString selected;
        QString message;
        std::optional<QString> undoWord;
    };
    // Each case is learned in turn. The first line is trimmed ("  kubectl" becomes "kubectl"), and
    // a CRLF ends a line just as LF does. "KUBECTL" is expected to match the stored "kubectl", and
    // whitespace alone counts as no text.
    const std::vector<Case> cases = {
        {QStringLiteral("  kubectl\nsecond line\n"), QStringLiteral("Learned: kubectl"),
         QStringLiteral("kubectl")},
        {QStringLiteral("KUBECTL"), QStringLiteral("Already in vocabulary"), std::nullopt},
        {QStringLiteral(" \n\t \n"), QStringLiteral("No text selected"), std::nullopt},
        {QStringLiteral("Grafana Loki\r\nand more"), QStringLiteral("Learned: Grafana Loki"),
         QStringLiteral("Grafana Loki")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selected.toStdString());
        PrimaryOwner owner(c.selected);
        const auto toast = learn();
        EXPECT_EQ(toast.message, c.message);
        EXPECT_EQ(toast.undoWord, c.undoWord);
    }
    // Only the two learned words are stored, in the order they were learned.
    EXPECT_EQ(appState.vocabulary(),
              QStringList({QStringLiteral("kubectl"), QStringLiteral("Grafana Loki")}));
    EXPECT_EQ(clipboardChanges, 0);
    EXPECT_EQ(clipboard().text(), QStringLiteral("earlier clip"));

    // The undo is given a different letter case than the stored word, yet it is expected to remove
    // it.
    action.undo(QStringLiteral("KubeCTL"));
    EXPECT_EQ(appState.vocabulary(), QStringList({QStringLiteral("Grafana Loki")}));
    // A second QSettings reads the file itself, so this checks what was written to disk, not the
    // in-memory state.
    EXPECT_EQ(QSettings(tmp.filePath("settings.ini"), QSettings::IniFormat)
                  .value(AppState::vocabularyKey)
                  .toStringList(),
              QStringList({QStringLiteral("Grafana Loki")}))
        << "the undo is saved";
}

TEST_F(LearnSelectionTest, AFullVocabularyRefusesNewWords) {
    for (int i = 0; i < AppState::maxVocabularyTerms; ++i) {
        ASSERT_TRUE(appState.addWord(QStringLiteral("term%1").arg(i)));
    }
    PrimaryOwner owner(QStringLiteral("one more"));
    // The literal 150 must follow AppState::maxVocabularyTerms if that limit changes.
    EXPECT_EQ(learn().message, QStringLiteral("Vocabulary full (150 max)"));
    EXPECT_EQ(appState.vocabulary().size(), AppState::maxVocabularyTerms);
}

TEST_F(LearnSelectionTest, CopiesFromTheLastExternalWindowAndPutsEveryClipboardFormatBack) {
    // The user's clipboard holds text and something that is not text.
    auto* saved = new QMimeData;
    saved->setText(QStringLiteral("earlier clip"));
    // A non-text format with raw bytes shows that the restore keeps every format, not only the
    // text.
    saved->setData(QStringLiteral("application/x-quillo-test"), QByteArray("\x01\x02\x03", 3));
    // setMimeData gives ownership of saved to the clipboard, so the test does not delete it.
    clipboard().setMimeData(saved);

    SelectionPeer peer(QStringLiteral("kubectl"), true);
    ASSERT_NE(peer.window, 0UL);
    // The service has to record the peer as the last external application before the copy can go
    // to it.
    testing::announceActiveWindow(peer.window);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return selection.lastExternalAppPID() == peer.pid(); }, 5'000));
    // Quillo's own window coming to the front must not count as the application to address.
    QWidget own;
    own.show();
    testing::announceActiveWindow(own.winId());
    // Gives the service time to see the activation of its own window, which must leave the
    // recorded target unchanged.
    testing::settle(std::chrono::milliseconds{200});
    EXPECT_EQ(selection.lastExternalAppPID(), peer.pid());
    EXPECT_EQ(selection.lastExternalApp()->window, peer.window);

    // With PRIMARY empty, the learn below can only get its text by copying from the peer.
    ASSERT_FALSE(selection.getSelectedTextViaAccessibility().has_value()) << "PRIMARY is empty";
    EXPECT_EQ(learn().message, QStringLiteral("Learned: kubectl"));
    EXPECT_EQ(appState.vocabulary(), QStringList({QStringLiteral("kubectl")}));

    const QMimeData* restored = clipboard().mimeData();
    ASSERT_NE(restored, nullptr);
    EXPECT_EQ(restored->text(), QStringLiteral("earlier clip"));
    EXPECT_EQ(restored->data(QStringLiteral("application/x-quillo-test")),
              QByteArray("\x01\x02\x03", 3));
}

// The peer's field holds text but none of it is selected. The copy therefore yields nothing, and
// the saved clipboard must still come back unchanged.
TEST_F(LearnSelectionTest, NothingSelectedInTheTargetLeavesTheClipboardAsItWas) {
    clipboard().setText(QStringLiteral("earlier clip"));
    SelectionPeer peer(QStringLiteral("nothing selected here"), false);
    testing::announceActiveWindow(peer.window);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return selection.lastExternalAppPID() == peer.pid(); }, 5'000));
    EXPECT_EQ(learn().message, QStringLiteral("No text selected"));
    EXPECT_TRUE(appState.vocabulary().isEmpty());
    EXPECT_EQ(clipboard().text(), QStringLiteral("earlier clip"));
}

} // namespace
} // namespace quillo::app
