// The tray menu under a real tray host (trayer on the test's own X server): its entries and
// what is enabled in each phase of a dictation, the update entry only where a feed exists, a
// left click opening the menu, and the icon read on a light and on a dark panel.
#include "QtTestApp.hpp"
#include "app/Platform/Clipboard/Clipboard.hpp"
#include "app/Services/UpdaterService.hpp"
#include "app/State/AppState.hpp"
#include "app/TrayController.hpp"
#include "app/support/TestDesktop.hpp"
#include "app/support/TrayHost.hpp"

#include <QAction>
#include <QDir>
#include <QMenu>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace quillo::app {
namespace {

struct Entry {
    QString text;
    bool enabled;
};

std::vector<Entry> visibleEntries(const QMenu& menu) {
    std::vector<Entry> entries;
    for (const auto* action : menu.actions()) {
        if (!action->isSeparator() && action->isVisible()) {
            entries.push_back({action->text(), action->isEnabled()});
        }
    }
    return entries;
}

// Saves a screenshot where a person can look at it: QUILLO_SCREENSHOT_DIR, when set.
void keep(const QImage& image, const QString& name) {
    const QString folder = qEnvironmentVariable("QUILLO_SCREENSHOT_DIR");
    if (!folder.isEmpty()) {
        QDir().mkpath(folder);
        image.save(QDir(folder).filePath(name));
    }
}

// The smallest rectangle holding every pixel that clearly is not the panel.
QRect differingArea(const QImage& image, QColor panel) {
    QRect area;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (std::abs(image.pixelColor(x, y).lightnessF() - panel.lightnessF()) > 0.1) {
                area |= QRect(x, y, 1, 1);
            }
        }
    }
    return area;
}

// The share of the icon's pixels that stand out from the panel around it.
double shareStandingOut(const QImage& icon, QColor panel) {
    const double panelLightness = panel.lightnessF();
    int standing = 0;
    for (int y = 0; y < icon.height(); ++y) {
        for (int x = 0; x < icon.width(); ++x) {
            if (std::abs(icon.pixelColor(x, y).lightnessF() - panelLightness) >= 0.4) {
                ++standing;
            }
        }
    }
    return static_cast<double>(standing) / (icon.width() * icon.height());
}

class TrayMenuTest : public ::testing::Test {
protected:
    QTemporaryDir tmp;
    AppState appState{
        std::make_unique<QSettings>(tmp.filePath("settings.ini"), QSettings::IniFormat)};
};

TEST_F(TrayMenuTest, EntriesFollowTheDictationAndTheLastTranscript) {
    testing::TrayHost host(Qt::white);
    ASSERT_TRUE(host.isRunning());
    UpdaterService noFeed(std::nullopt, QStringLiteral("1.0.0"));
    TrayController tray(appState, noFeed);
    ASSERT_TRUE(tray.usesTray());
    EXPECT_EQ(tray.fallbackWindow(), nullptr);

    struct Case {
        RecordingState state;
        std::optional<QString> lastTranscript;
        QString status;
    };
    const std::vector<Case> cases = {
        {RecordingState::idle(), std::nullopt,
         QStringLiteral("Ready \u2014 Hold Right Ctrl to record")},
        {RecordingState::recording(0.5, false), std::nullopt, QStringLiteral("Recording...")},
        {RecordingState::recording(2, true), QString(),
         QStringLiteral("Recording (Right Ctrl to stop)")},
        {RecordingState::transcribing(), QStringLiteral("hello "),
         QStringLiteral("Transcribing...")},
        {RecordingState::processing(), QStringLiteral("hello "), QStringLiteral("Processing...")},
        {RecordingState::success(QStringLiteral("hi")), QStringLiteral("hi "),
         QStringLiteral("Done")},
        {RecordingState::error(QStringLiteral("No speech detected")), std::nullopt,
         QStringLiteral("No speech detected")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status.toStdString());
        appState.setLastTranscript(c.lastTranscript);
        appState.setRecordingState(c.state);
        const auto entries = visibleEntries(*tray.menu());
        ASSERT_EQ(entries.size(), 6U);
        EXPECT_EQ(entries[0].text, c.status);
        EXPECT_FALSE(entries[0].enabled) << "the status line is not a command";
        EXPECT_EQ(entries[1].text, QStringLiteral("Paste Last Transcript"));
        // An empty transcript still counts: only "nothing yet" disables the entry.
        EXPECT_EQ(entries[1].enabled, c.lastTranscript.has_value());
        EXPECT_EQ(entries[2].text, QStringLiteral("History"));
        EXPECT_EQ(entries[2].enabled, !appState.history().entries().isEmpty());
        EXPECT_EQ(entries[3].text, QStringLiteral("Learn Selection"));
        EXPECT_EQ(entries[4].text, QStringLiteral("Settings..."));
        EXPECT_EQ(entries[5].text, QStringLiteral("Quit Quillo"));
        for (std::size_t i = 3; i < entries.size(); ++i) {
            EXPECT_TRUE(entries[i].enabled) << entries[i].text.toStdString();
        }
        EXPECT_TRUE(tray.trayIcon()->toolTip().endsWith(c.status));
    }
    for (const auto* action : tray.menu()->actions()) {
        EXPECT_TRUE(action->shortcut().isEmpty()) << "a tray menu cannot honour shortcuts";
    }

    appState.setHotkeyConfig(HotkeyConfig(55)); // Command, Super on Linux
    appState.setRecordingState(RecordingState::idle());
    EXPECT_EQ(visibleEntries(*tray.menu())[0].text, QStringLiteral("Ready \u2014 Hold ") +
                                                        HotkeyConfig(55).symbol() +
                                                        QStringLiteral(" to record"));

    // While the first-run setup is unfinished nothing listens to the hotkey: never "Ready".
    tray.setSetupNeeded(true);
    EXPECT_EQ(visibleEntries(*tray.menu())[0].text,
              QStringLiteral("Setup needed \u2014 open Settings to finish it"));
    tray.setSetupNeeded(false);
    EXPECT_TRUE(visibleEntries(*tray.menu())[0].text.startsWith(QStringLiteral("Ready")));

    // Without a hotkey (no keyboard access, the shortcut declined) the line says how to get one,
    // while idle; a dictation started otherwise (quillo --toggle) shows its state and what ends
    // it, which is not the key that does nothing here.
    const QString advice = QStringLiteral("Run \"sudo usermod -aG input $USER\".");
    appState.setHotkeyAccessAdvice(advice);
    EXPECT_EQ(visibleEntries(*tray.menu())[0].text, QStringLiteral("No hotkey \u2014 ") + advice);
    EXPECT_TRUE(tray.trayIcon()->toolTip().endsWith(advice));
    appState.setRecordingState(RecordingState::recording(1, true));
    EXPECT_EQ(visibleEntries(*tray.menu())[0].text,
              QStringLiteral("Recording (\"quillo --toggle\" or its shortcut to stop)"));
    appState.setRecordingState(RecordingState::idle());
    appState.setHotkeyAccessAdvice({});
    EXPECT_TRUE(visibleEntries(*tray.menu())[0].text.startsWith(QStringLiteral("Ready")));

    // Recording from another microphone than the chosen one is said while idle, and goes when
    // the notice does.
    const QString notice = QStringLiteral("Microphone \u201cWH-1000XM4\u201d is not connected "
                                          "\u2014 using the default microphone");
    appState.setMicrophoneNotice(notice);
    EXPECT_EQ(visibleEntries(*tray.menu())[0].text, notice);
    appState.setRecordingState(RecordingState::recording(0.5, false));
    EXPECT_EQ(visibleEntries(*tray.menu())[0].text, QStringLiteral("Recording..."));
    appState.setRecordingState(RecordingState::idle());
    appState.setMicrophoneNotice({});
    EXPECT_TRUE(visibleEntries(*tray.menu())[0].text.startsWith(QStringLiteral("Ready")));
}

TEST_F(TrayMenuTest, UpdateEntryOnlyWhereAFeedIsConfigured) {
    testing::TrayHost host(Qt::white);
    UpdaterService withFeed(QUrl(QStringLiteral("https://updates.example.org/appcast.xml")),
                            QStringLiteral("1.0.0"));
    TrayController tray(appState, withFeed);
    const auto entries = visibleEntries(*tray.menu());
    ASSERT_EQ(entries.size(), 7U);
    EXPECT_EQ(entries[5].text, QStringLiteral("Check for Updates\u2026"));
    EXPECT_TRUE(entries[5].enabled);
}

TEST_F(TrayMenuTest, CommandsReachTheApplication) {
    testing::TrayHost host(Qt::white);
    UpdaterService noFeed(std::nullopt, QStringLiteral("1.0.0"));
    TrayController tray(appState, noFeed);
    int pastes = 0;
    int learns = 0;
    QObject::connect(&tray, &TrayController::pasteLastTranscriptRequested, [&] { ++pastes; });
    QObject::connect(&tray, &TrayController::learnSelectionRequested, [&] { ++learns; });
    appState.setLastTranscript(QStringLiteral("again "));
    for (auto* action : tray.menu()->actions()) {
        if (action->text() == QStringLiteral("Paste Last Transcript") ||
            action->text() == QStringLiteral("Learn Selection")) {
            action->trigger();
        }
    }
    EXPECT_EQ(pastes, 1);
    EXPECT_EQ(learns, 1);
}

// The history lists the newest transcript first, each on one short line; a click puts the
// whole transcript on the clipboard, and "Clear History" empties it.
TEST_F(TrayMenuTest, HistoryListsTheNewestFirstCopiesOneAndClears) {
    testing::TrayHost host(Qt::white);
    UpdaterService noFeed(std::nullopt, QStringLiteral("1.0.0"));
    TrayController tray(appState, noFeed);
    const QString longOne = QStringLiteral("Dear team,\nThe build is green again & the release "
                                           "notes are ready for review tomorrow morning. ");
    appState.setLastTranscript(QStringLiteral("first dictation "));
    appState.setLastTranscript(longOne);
    appState.setLastTranscript(QStringLiteral("  "));

    QMenu* history = tray.historyMenu();
    const auto entries = visibleEntries(*history);
    ASSERT_EQ(entries.size(), 3U);
    EXPECT_EQ(entries[0].text, QStringLiteral("Dear team, The build is green again && the release "
                                              "notes are\u2026"));
    EXPECT_EQ(entries[1].text, QStringLiteral("first dictation"));
    EXPECT_EQ(entries[2].text, QStringLiteral("Clear History"));

    tray.menu()->popup(QPoint(200, 100));
    history->popup(QPoint(420, 140));
    QTest::qWait(300);
    keep(history->grab().toImage(), QStringLiteral("tray-history.png"));
    history->hide();
    tray.menu()->hide();

    history->actions()[0]->trigger();
    EXPECT_EQ(Clipboard::forSession().text(), longOne);
    history->actions().back()->trigger(); // Clear History
    EXPECT_TRUE(appState.history().entries().isEmpty());
    EXPECT_EQ(visibleEntries(*history).size(), 1U);
    EXPECT_FALSE(history->menuAction()->isEnabled());
}

// The icon draws its own disc, so it must stand out on either panel; a left click on it opens
// the menu (Quillo's face, as a menu-bar item's menu is).
TEST_F(TrayMenuTest, IconReadsOnLightAndDarkPanelsAndALeftClickOpensTheMenu) {
    for (const QColor panel : {QColor(Qt::white), QColor(0x20, 0x20, 0x20)}) {
        const QString name =
            panel.lightness() > 128 ? QStringLiteral("light") : QStringLiteral("dark");
        SCOPED_TRACE(name.toStdString());
        testing::TrayHost host(panel);
        ASSERT_TRUE(host.isRunning());
        UpdaterService noFeed(std::nullopt, QStringLiteral("1.0.0"));
        TrayController tray(appState, noFeed);
        // trayer's strip is the top right 120 x 32 pixels; the icon is what differs from the
        // panel there (Qt does not know where an embedded icon sits on the screen).
        const QRect strip(1280 - 120, 0, 120, 32);
        QImage shot;
        QRect icon;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                shot = testing::TrayHost::grab(strip);
                icon = differingArea(shot, shot.pixelColor(1, 1)).translated(strip.topLeft());
                return icon.width() >= 16 && icon.height() >= 16;
            },
            10'000));
        keep(shot, QStringLiteral("tray-%1.png").arg(name));
        const QColor measuredPanel = shot.pixelColor(1, 1);
        EXPECT_LT(std::abs(measuredPanel.lightness() - panel.lightness()), 40)
            << "the host paints the panel colour asked for";
        // Measured: about half the icon on white (the disc), a seventh on near-black (the white
        // glyph and rim); an icon in the panel's own tone scores about nothing.
        EXPECT_GT(shareStandingOut(testing::TrayHost::grab(icon), measuredPanel), 0.1);

        testing::click(icon.center());
        ASSERT_TRUE(QTest::qWaitFor([&] { return tray.menu()->isVisible(); }, 5'000));
        testing::settle(std::chrono::milliseconds{300});
        keep(testing::TrayHost::grab(tray.menu()->geometry().united(strip)),
             QStringLiteral("tray-menu-%1.png").arg(name));
        tray.menu()->hide();
    }
}

} // namespace
} // namespace quillo::app
