// The application shell: the running instance on the session bus (driven by the real `quillo`
// binary), the tray's status texts and its window where no tray host exists, and the appcast
// update check against a feed served on 127.0.0.1.
#include "QtTestApp.hpp"
#include "ScriptedHttpServer.hpp"
#include "app/Platform/Session/InstanceBus.hpp"
#include "app/Services/UpdaterService.hpp"
#include "app/State/AppState.hpp"
#include "app/TrayController.hpp"
#include "app/support/PrivateSessionBus.hpp"
#include "app/support/TestDesktop.hpp"

#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QScreen>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>

namespace quillo::app {
namespace {

// Builds an appcast with one item per version, in the order given, each carrying its version in
// the enclosure's sparkle:version attribute. An empty list yields a channel with no items.
std::string appcast(const std::vector<std::string>& versions) {
    std::string items;
    for (const auto& version : versions) {
        items += "<item><title>Quillo " + version +
                 "</title><enclosure url=\"https://example.org/quillo-" + version +
                 ".tar.gz\" sparkle:version=\"" + version + "\"/></item>";
    }
    // The two adjacent raw literals join into one literal, and `+ items` then makes the whole feed
    // a std::string.
    return R"(<?xml version="1.0"?><rss version="2.0" )"
           R"(xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle"><channel>)" +
           items + "</channel></rss>";
}

// This test process claims the instance name first, so every binary launched below finds a primary
// already on the bus and has to talk to it rather than become one.
TEST(ShellTest, SecondLaunchTogglesTheRunningInstanceOverTheSessionBus) {
    test::ensureQtApp();
    // A bus of our own, so parallel tests cannot hold the name.
    qputenv("DBUS_SESSION_BUS_ADDRESS", test::PrivateSessionBus::instance().address().toUtf8());
    InstanceBus bus;
    // ASSERT, because without the primary role no toggleRequested could ever reach the spy below.
    ASSERT_EQ(bus.claim(), InstanceBus::Claim::Primary);
    QSignalSpy toggles(&bus, &InstanceBus::toggleRequested);

    const QString quillo = QStringLiteral(QUILLO_BINARY_DIR "/app/quillo");
    // Each launch keeps spinning Qt's event loop through qWaitFor until the child exits, with a 30
    // s limit. It returns the finished QProcess so its exit code and stderr can still be read.
    const auto launch = [&](const QStringList& arguments) {
        auto process = std::make_unique<QProcess>();
        process->start(quillo, arguments);
        EXPECT_TRUE(process->waitForStarted(10'000));
        // Our event loop must run to answer the call.
        EXPECT_TRUE(
            QTest::qWaitFor([&] { return process->state() == QProcess::NotRunning; }, 30'000));
        return process;
    };
    // A --toggle launch must exit 0 and cause exactly one toggleRequested in this process.
    const auto toggle = launch({QStringLiteral("--toggle")});
    EXPECT_EQ(toggle->exitCode(), 0) << toggle->readAllStandardError().toStdString();
    EXPECT_EQ(toggles.count(), 1);

    // A plain launch also exits 0 and only reports "already running" on stderr. It sends no
    // toggle, so the count stays at 1.
    const auto second = launch({});
    EXPECT_EQ(second->exitCode(), 0);
    EXPECT_TRUE(second->readAllStandardError().contains("already running"));
    EXPECT_EQ(toggles.count(), 1);
}

// statusText is static and maps a RecordingState plus an optional hotkey to the tray's status
// line. With true as its second argument, recording also says how to stop. An error shows its own
// message verbatim, and success shows "Done" whatever its text.
TEST(ShellTest, StatusLineFollowsTheDictation) {
    const HotkeyConfig alt(58);
    const std::vector<std::pair<RecordingState, QString>> cases = {
        {RecordingState::idle(), QStringLiteral("Ready \u2014 Hold Left Alt to record")},
        {RecordingState::recording(1.5, false), QStringLiteral("Recording...")},
        {RecordingState::recording(1.5, true), QStringLiteral("Recording (Left Alt to stop)")},
        {RecordingState::transcribing(), QStringLiteral("Transcribing...")},
        {RecordingState::processing(), QStringLiteral("Processing...")},
        {RecordingState::success(QStringLiteral("x")), QStringLiteral("Done")},
        {RecordingState::error(QStringLiteral("Mic access denied")),
         QStringLiteral("Mic access denied")},
    };
    for (const auto& [state, text] : cases) {
        EXPECT_EQ(TrayController::statusText(state, alt), text);
    }
    // Where no hotkey works (GNOME, sway without keyboard access), what stops a dictation is
    // the toggle command or the desktop shortcut bound to it, never a key that does nothing.
    EXPECT_EQ(TrayController::statusText(RecordingState::recording(1.5, true), std::nullopt),
              QStringLiteral("Recording (\"quillo --toggle\" or its shortcut to stop)"));
    // With no hotkey, the idle line points to the toggle command instead of a key.
    EXPECT_EQ(TrayController::statusText(RecordingState::idle(), std::nullopt),
              QStringLiteral("Ready \u2014 \"quillo --toggle\" starts a dictation"));
}

TEST(ShellTest, WithoutATrayHostQuilloShowsAWindowInstead) {
    // A bare X server of this process (ctest runs every test in a process of its own): nobody
    // hosts tray icons there.
    testing::desktopApplication();
    // Settings go to an INI file in a fresh temporary directory, so the idle line below shows the
    // default hotkey, Right Ctrl, and no stored user choice.
    QTemporaryDir tmp;
    AppState appState(
        std::make_unique<QSettings>(tmp.filePath("settings.ini"), QSettings::IniFormat));
    // No feed URL, so no update check, which is why the menu below has no update entry.
    UpdaterService updater(std::nullopt, QStringLiteral("1.0.0"));
    TrayController tray(appState, updater);
    EXPECT_FALSE(tray.usesTray());
    ASSERT_NE(tray.fallbackWindow(), nullptr);
    EXPECT_TRUE(tray.fallbackWindow()->isVisible());

    // Only visible, non-separator actions count, so entries that exist but are hidden do not
    // affect the comparison.
    QStringList entries;
    for (auto* action : tray.menu()->actions()) {
        if (!action->isSeparator() && action->isVisible()) {
            entries << action->text();
        }
    }
    EXPECT_EQ(entries, QStringList({QStringLiteral("Ready \u2014 Hold Right Ctrl to record"),
                                    QStringLiteral("Paste Last Transcript"),
                                    QStringLiteral("History"), QStringLiteral("Learn Selection"),
                                    QStringLiteral("Settings..."), QStringLiteral("Quit Quillo")}))
        << "no feed, no update check";

    // A long status line (the advice on getting a hotkey) wraps inside a window that fits the
    // screen, rather than stretching it past the screen's edge.
    const QString advice =
        QStringLiteral("Quillo cannot read the keyboard. ") +
        QStringLiteral("Add yourself to the input group and log in again, or ").repeated(4) +
        QStringLiteral("bind \"quillo --toggle\" to a key.");
    // The 200 ms wait lets the new status text reach the label and the window relayout before
    // anything is measured.
    appState.setHotkeyAccessAdvice(advice);
    QTest::qWait(200);
    QWidget* window = tray.fallbackWindow();
    const QRect screen = window->screen()->availableGeometry();
    EXPECT_LE(window->frameGeometry().width(), screen.width());
    const auto labels = window->findChildren<QLabel*>();
    // With advice set, the status label is the one whose text begins with "No hotkey". The ASSERT
    // below guards the dereferences that follow.
    const auto status = std::find_if(labels.begin(), labels.end(), [](QLabel* label) {
        return label->text().startsWith(QStringLiteral("No hotkey"));
    });
    ASSERT_NE(status, labels.end());
    // A height of at least three font lines shows the text broke over several lines rather than
    // widening the label.
    EXPECT_GE((*status)->height(), 3 * (*status)->fontMetrics().height()) << "the advice wraps";
    EXPECT_LE((*status)->width(), window->width());
    // Set QUILLO_SCREENSHOT_DIR to also get an image of the window; mkpath creates the directory
    // if needed.
    if (const QByteArray dir = qgetenv("QUILLO_SCREENSHOT_DIR"); !dir.isEmpty()) {
        QDir().mkpath(QString::fromUtf8(dir));
        window->grab().save(QString::fromUtf8(dir) + QStringLiteral("/fallback-window.png"));
    }

    QSignalSpy quits(&tray, &TrayController::quitRequested);
    tray.fallbackWindow()->close();
    // Closing the fallback window must emit quitRequested exactly once.
    EXPECT_EQ(quits.count(), 1) << "closing Quillo's only window quits it";
}

TEST(ShellTest, UpdateCheckComparesTheNewestReleaseOfTheFeed) {
    test::ensureQtApp();
    struct Case {
        const char* name;
        test::ScriptedAnswer answer;
        UpdateCheckResult::Kind kind;
        QString version;
    };
    // The newest release is found by comparing version numbers part by part: "1.10.1" beats
    // "1.9.9" and "1.2.0", though text order would rank "1.9.9" first. In "same", the newest,
    // "1.0.0", equals the running version, so it is upToDate and still reports that version. Every
    // failing case reports an empty version.
    const std::vector<Case> cases = {
        {"newer",
         {200, appcast({"1.2.0", "1.10.1", "1.9.9"}), {}, "application/rss+xml"},
         UpdateCheckResult::Kind::updateAvailable,
         QStringLiteral("1.10.1")},
        {"same",
         {200, appcast({"1.0.0", "0.9"}), {}, "application/rss+xml"},
         UpdateCheckResult::Kind::upToDate,
         QStringLiteral("1.0.0")},
        {"no items",
         {200, appcast({}), {}, "application/rss+xml"},
         UpdateCheckResult::Kind::failed,
         QString()},
        {"not xml",
         {200, "<html><body>oops", {}, "text/html"},
         UpdateCheckResult::Kind::failed,
         QString()},
        {"server error",
         {503, "busy", {}, "text/plain"},
         UpdateCheckResult::Kind::failed,
         QString()},
    };
    // One server and one updater serve every case; each case scripts its single answer just before
    // its check.
    test::ScriptedHttpServer server;
    UpdaterService updater(QUrl(server.baseUrl() + QStringLiteral("/appcast.xml")),
                           QStringLiteral("1.0.0"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.script({c.answer});
        std::optional<UpdateCheckResult> result;
        // Connected per case and disconnected after, so an older lambda never writes into a
        // previous iteration's `result`, which no longer exists.
        auto connection = QObject::connect(&updater, &UpdaterService::updateCheckFinished,
                                           [&](const UpdateCheckResult& r) { result = r; });
        ASSERT_TRUE(updater.canCheckForUpdates());
        updater.checkForUpdates();
        // A running check blocks a second one. The ASSERT at the top of the next iteration checks
        // that finishing a check, even a failed one, allows checking again.
        EXPECT_FALSE(updater.canCheckForUpdates()) << "one check at a time";
        // ASSERT stops the case if no result arrives, before `result` is dereferenced below.
        ASSERT_TRUE(test::awaitValue(result).has_value());
        QObject::disconnect(connection);
        EXPECT_EQ(result->kind, c.kind) << result->description().toStdString();
        EXPECT_EQ(result->version, c.version);
    }
}

TEST(ShellTest, UpdateFeedMustBeHttpsOrOnThisMachine) {
    test::ensureQtApp();
    // Accepted are https to any host and plain http to the local machine only. Plain http
    // elsewhere, file URLs, text that is no URL and an empty value all yield no feed.
    const std::vector<std::pair<QString, bool>> cases = {
        {QStringLiteral("https://updates.example.org/appcast.xml"), true},
        {QStringLiteral("http://127.0.0.1:8080/appcast.xml"), true},
        {QStringLiteral("http://updates.example.org/appcast.xml"), false},
        {QStringLiteral("file:///etc/passwd"), false},
        {QStringLiteral("not a url"), false},
        {QString(), false},
    };
    QSettings settings;
    for (const auto& [url, accepted] : cases) {
        settings.setValue(UpdaterService::feedUrlKey, url);
        // sync writes the value out before feedFromSettings reads the key.
        settings.sync();
        EXPECT_EQ(UpdaterService::feedFromSettings().has_value(), accepted) << url.toStdString();
    }
    // The key is removed so later tests do not inherit the last case's value.
    settings.remove(UpdaterService::feedUrlKey);
}

} // namespace
} // namespace quillo::app
