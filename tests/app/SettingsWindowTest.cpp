// The settings window as a user meets it, on a private X server: the onboarding against a model
// hub on 127.0.0.1 (a NeMo checkpoint fetched and compiled), cancel, errors and retry; the model
// card; the key recorder; launch at login; the cloud endpoint; and the vocabulary tab.
// With QUILLO_SCREENSHOT_DIR set, each screen is saved there as a PNG.
#include "app/Services/OnDevice/ModelDownloadService.hpp"
#include "app/Services/OnDevice/ParakeetTranscriptionService.hpp"
#include "app/Services/Recording/AudioRecorderService.hpp"
#include "app/Services/Recording/MicrophoneChoice.hpp"
#include "app/Services/Recording/MicrophoneSources.hpp"
#include "app/SettingsWindowController.hpp"
#include "app/State/AppState.hpp"
#include "app/State/NotificationCenter.hpp"
#include "app/ViewEngine.hpp"
#include "app/support/PrivatePulseServer.hpp"
#include "app/support/TestDesktop.hpp"
#include "ml/Precision.hpp"
#include "speech/Hub/Repo.hpp"
#include "speech/support/HubTestSupport.hpp"
#include "speech/support/TestHub.hpp" // httplib before any X11 header

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFontMetricsF>
#include <QLineEdit>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>

namespace quillo::app {
namespace {

namespace fs = std::filesystem;
using test::TestHub;

// Each test builds the fixture's hub, environment, temporary folders and stored state, then calls
// open(), which wires a download service and a settings controller to that state and shows the QML
// window. The helpers find QML items by objectName through the visual tree, so a test can click an
// item's centre, call its QML methods, or read its text. Results are checked on the window, on
// AppState, on files, or on a fresh AppState from loadState(), which proves a value reached the
// settings file. Members are built in declaration order, and several use the ones above them.
constexpr int patienceMs = 60'000;
// Used only for the file dialog in the import and export test, which must close soon after it is
// accepted.
constexpr int dialogPatienceMs = 5'000;

class SettingsWindowTest : public ::testing::Test {
protected:
    // The member initialisers run in declaration order: hub is built before environment, which
    // reads its base URL.
    SettingsWindowTest()
        : hub(speech::repoRemotePath(speech::Repo::parakeet)),
          environment(test::hubEnvironment(hub.baseUrl())) {
        testing::desktopApplication();
        // Set once on the fixture's transcription service, before any test opens the window.
        transcription.setConfidenceThreshold(0);
    }
    ~SettingsWindowTest() override {
        // The destructor body runs before the members are destroyed. Without this reset, the
        // shared engine below would be deleted while the controller's window, compiled by that
        // engine, still existed.
        controller.reset();
        // The one QML engine would live on with the application (never destroyed in tests) and
        // hold everything the views compiled.
        delete &ViewEngine::shared();
    }

    // Lies under data's path, so data must be declared before transcription, whose initialiser
    // calls this.
    QString modelFolder() const {
        return QString::fromStdString(
            (data.path() / "models" / speech::repoFolderName(speech::Repo::parakeet)).string());
    }
    QString autostartPath() const {
        return home.filePath(QStringLiteral("autostart/quillo.desktop"));
    }

    // A new AppState over the same INI file in home. Tests compare it with the live appState to
    // show that a change was written to disk, not only held in memory.
    std::unique_ptr<AppState> loadState() {
        return std::make_unique<AppState>(std::make_unique<QSettings>(
            home.filePath(QStringLiteral("Quillo.conf")), QSettings::IniFormat));
    }

    // The same free-space lambda goes to the download service and to the controller, so the shown
    // free space and the refusal agree. The default gives the "100.0 GB available" text, and
    // open(2'000'000) gives "2.0 MB available".
    void open(std::int64_t freeSpace = 100'000'000'000) {
        downloads = std::make_unique<ModelDownloadService>(ModelDownloadService::Dependencies{
            modelFolder(), [freeSpace] { return freeSpace; }, &transcription});
        controller =
            std::make_unique<SettingsWindowController>(SettingsWindowController::Dependencies{
                appState.get(), downloads.get(), nullptr, modelFolder(),
                [freeSpace] { return freeSpace; }, AutostartEntry{autostartPath()},
                QStringLiteral("/opt/Quillo Apps/quillo"), &microphones});
        controller->show();
        // An ASSERT in a void helper only returns from open(). The test's later lookups then fail
        // on a window that is null.
        ASSERT_NE(controller->window(), nullptr) << controller->viewError().toStdString();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(controller->window()));
    }

    // Searches the visual tree (a Loader's item is not its QObject child) and the objects each
    // item owns (a dialog is no item).
    static QObject* lookUp(QQuickItem* root, const QString& name) {
        // A depth-first search that returns the first match: the item itself, then its direct
        // QObject children, then each child item in turn. It returns nullptr when nothing anywhere
        // below matches.
        if (root->objectName() == name) {
            return root;
        }
        if (auto* owned = root->findChild<QObject*>(name, Qt::FindDirectChildrenOnly)) {
            return owned;
        }
        for (QQuickItem* child : root->childItems()) {
            if (auto* found = lookUp(child, name)) {
                return found;
            }
        }
        return nullptr;
    }
    // Always searches from the current window's content item, so the controller must have a
    // window.
    QObject* object(const char* name) const {
        return lookUp(controller->window()->contentItem(), QString::fromLatin1(name));
    }
    QQuickItem* item(const char* name) const {
        // A missing or non-item name records a test failure but returns nullptr, so callers can
        // stop without crashing.
        auto* found = qobject_cast<QQuickItem*>(object(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    QString text(const char* name) const {
        auto* found = item(name);
        // Returns an empty string for a missing item, after item() has already recorded the
        // failure.
        return found ? found->property("text").toString() : QString();
    }
    bool shown(const char* name) const {
        // Unlike item(), this records no failure when the name is absent, so it can check that
        // something is not on screen.
        auto* found = qobject_cast<QQuickItem*>(object(name));
        return found != nullptr && found->isVisible();
    }
    void click(const char* name) {
        // The click goes to the window at the item's centre in scene coordinates. An item that is
        // hidden or covered would not receive it, hence the visibility check.
        auto* target = item(name);
        ASSERT_NE(target, nullptr);
        ASSERT_TRUE(target->isVisible()) << name;
        const QPointF centre =
            target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(controller->window(), Qt::LeftButton, {}, centre.toPoint());
        // Lets the click's handlers run before the caller checks their effects.
        QCoreApplication::processEvents();
    }
    // Scrolls the settings so that a card's top is in view, as a user would to reach it.
    void scrollTo(const char* card) {
        // Assumes the "settingsScroll" item exposes a Flickable as its contentItem, whose contentY
        // scrolls the page.
        auto* flickable = item("settingsScroll")->property("contentItem").value<QQuickItem*>();
        ASSERT_NE(flickable, nullptr);
        // room is the largest valid contentY. For example, content 2000 high in a view 600 high
        // gives room 1400, so a card at y 1800 is scrolled to 1400.
        const double room = flickable->property("contentHeight").toDouble() - flickable->height();
        // max(0, room) keeps the upper bound no lower than the lower one when the content fits, as
        // std::clamp requires.
        flickable->setProperty("contentY", std::clamp(item(card)->y(), 0.0, std::max(0.0, room)));
    }
    bool waitFor(const char* screen) {
        // Polls for up to a minute and returns false on timeout, so callers decide between ASSERT
        // and EXPECT.
        return QTest::qWaitFor([&] { return shown(screen); }, patienceMs);
    }
    void screenshot(const QString& name, bool settle = true) {
        // Without the variable set this does nothing, so tests that take screenshots run the same
        // way in CI.
        const QString folder = qEnvironmentVariable("QUILLO_SCREENSHOT_DIR");
        if (!folder.isEmpty()) {
            // Pass false when a screen must be captured at once, before the state it shows moves
            // on.
            if (settle) {
                QTest::qWait(400); // let animations end
            }
            QDir().mkpath(folder);
            // grabWindow() renders the current frame of the Quick window. The folder is created
            // first so the save cannot fail on a missing path.
            controller->window()->grabWindow().save(folder + u'/' + name + ".png");
        }
    }

    TestHub hub;
    test::ScopedEnvironment environment;
    test::TemporaryFolder data;
    QTemporaryDir home;
    // Built from modelFolder(), so it relies on data being initialised first.
    ParakeetTranscriptionService transcription{modelFolder()};
    // Reads the INI file in home, which is declared above and so already exists.
    std::unique_ptr<AppState> appState = loadState();
    MicrophoneSources microphones; // started by the tests that look at the microphone menu
    // Built only in open(), because its free-space lambda comes from the test.
    std::unique_ptr<ModelDownloadService> downloads;
    std::unique_ptr<SettingsWindowController> controller;
};

// A hub that lists nothing (or cannot be reached) gives no size: the welcome says so instead of
// checking for ever.
TEST_F(SettingsWindowTest, AHubThatListsNoSizeLeavesTheSizeUnknownNotChecking) {
    // Nothing has been added to the hub, so it lists no file and the welcome screen can show no
    // size.
    open();
    ASSERT_TRUE(waitFor("welcomeScreen"));
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return text("downloadSize") ==
                   "Size unknown until the download starts \u00b7 One-time setup";
        },
        patienceMs))
        << text("downloadSize").toStdString();
}

TEST_F(SettingsWindowTest, OnboardingFetchesAndCompilesTheModelThenHandsOverToTheSettings) {
    // The welcome reports the size of this checkpoint, as the hub lists it.
    hub.addFile("parakeet-tdt-tiny.nemo", TestHub::readFile(test::tinyCheckpoint()));
    // 61 is the code the key-recorder test stores for Right Alt, which is why the ready screen
    // names Right Alt.
    appState->setHotkeyConfig(HotkeyConfig(61));
    open();
    ASSERT_TRUE(waitFor("welcomeScreen"));
    EXPECT_EQ(controller->window()->title(), "Welcome to Quillo");
    // The welcome says what the hub lists: the 1.4 MB checkpoint, twice that to compile it.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return text("downloadSize") == "1.4 MB \u00b7 One-time setup"; }, patienceMs))
        << text("downloadSize").toStdString();
    EXPECT_EQ(text("freeSpace"), "needs 2.8 MB free \u00b7 100.0 GB available");
    screenshot(QStringLiteral("onboarding-1-welcome"));

    QStringList screens;
    // Records every state the service passes through. On "compiling" it queues the screenshot, so
    // the capture runs from the event loop after this slot returns, and without the 400 ms settle,
    // which could let the screen move past the preparing step.
    QObject::connect(downloads.get(), &ModelDownloadService::stateChanged, [&] {
        screens << downloads->stateName();
        if (downloads->stateName() == "compiling") {
            QMetaObject::invokeMethod(
                controller.get(),
                [this] { screenshot(QStringLiteral("onboarding-3-preparing"), false); },
                Qt::QueuedConnection);
        }
    });
    click("downloadButton");
    ASSERT_TRUE(waitFor("readyScreen"));
    // The first recorded state must be downloading, before anything is compiled.
    EXPECT_EQ(screens.front(), "downloading");
    EXPECT_TRUE(screens.contains("compiling"));
    EXPECT_EQ(text("readyText"), "Hold Right Alt to start dictating anywhere");
    screenshot(QStringLiteral("onboarding-4-ready"));

    // The spy is attached before the click. The count is checked straight after it, so the signal
    // must be emitted synchronously during the click.
    QSignalSpy completed(&NotificationCenter::shared(), &NotificationCenter::onboardingComplete);
    click("getStartedButton");
    EXPECT_EQ(completed.count(), 1);
    ASSERT_TRUE(waitFor("settingsView"));
    EXPECT_FALSE(shown("onboardingView"));
    EXPECT_EQ(controller->window()->title(), "Settings");
    EXPECT_TRUE(text("modelStatus").startsWith("Installed \u00b7 "))
        << text("modelStatus").toStdString();
    // The set was compiled at this CPU's default precision, and the card says which.
    const auto precision = ml::precisionName(ml::preferredPrecision(ml::cpuCapabilities()));
    // The name is converted with an explicit length, so it need not be null-terminated.
    EXPECT_TRUE(text("modelStatus")
                    .endsWith(QString::fromLatin1(precision.data(),
                                                  static_cast<qsizetype>(precision.size()))))
        << text("modelStatus").toStdString();
    EXPECT_TRUE(transcription.isLoaded());
    screenshot(QStringLiteral("settings-1-top"));
}

TEST_F(SettingsWindowTest, CancelStopsTheDownloadAndGoesBackToTheWelcome) {
    hub.addFile("parakeet-tdt-tiny.nemo", TestHub::readFile(test::tinyCheckpoint()));
    // Only the next request for the checkpoint stalls. A later request would get the whole file.
    hub.failNext("parakeet-tdt-tiny.nemo", {200, "", false, true}); // stalls halfway
    open();
    click("downloadButton");
    ASSERT_TRUE(waitFor("progressScreen"));
    // Waits for the first bytes before reading the progress text, so the text shows a real count
    // and not an empty start.
    ASSERT_TRUE(QTest::qWaitFor([&] { return downloads->downloadedBytes() > 0; }, patienceMs));
    // Measured against the checkpoint the hub lists (1.4 MB), which stalls halfway.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return text("progressText").endsWith(" MB / 1.4 MB \u00b7 50%"); }, 10'000))
        << text("progressText").toStdString();
    // Waits until a speed has been measured, so the screenshot shows a figure rather than the
    // placeholder.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return !text("speedText").startsWith("Measuring"); }, patienceMs));
    screenshot(QStringLiteral("onboarding-2-downloading"));
    click("cancelButton");
    ASSERT_TRUE(waitFor("welcomeScreen"));
    // Cancelling also removes the partly written model folder.
    EXPECT_FALSE(QFileInfo::exists(modelFolder()));
}

TEST_F(SettingsWindowTest, AFailedDownloadShowsTheErrorAndTryAgainFinishesIt) {
    open(); // the hub holds nothing yet
    click("downloadButton");
    ASSERT_TRUE(waitFor("errorScreen"));
    EXPECT_EQ(text("errorTitle"), "Download interrupted");
    screenshot(QStringLiteral("onboarding-5-error"));

    // A retry can now reach the ready screen from the compiled set, with no checkpoint on the hub.
    hub.addTree(test::compiledTinySet());
    click("retryButton");
    ASSERT_TRUE(waitFor("readyScreen"));
}

TEST_F(SettingsWindowTest, TooLittleFreeSpaceIsShownBeforeStartingAndRefusesTheDownload) {
    hub.addFile("parakeet-tdt-tiny.nemo", TestHub::readFile(test::tinyCheckpoint()));
    // 2'000'000 bytes are shown as "2.0 MB", below the 2.8 MB needed, so the welcome warns before
    // the download starts.
    open(2'000'000); // the 1.4 MB checkpoint and the set compiled from it need 2.8 MB
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return text("freeSpace")
                .startsWith("Not enough space: needs 2.8 MB free · 2.0 MB "
                            "available");
        },
        patienceMs))
        << text("freeSpace").toStdString();
    click("downloadButton");
    ASSERT_TRUE(waitFor("errorScreen"));
    EXPECT_EQ(text("errorTitle"), "Not enough storage");
    // The refusal happens before anything is written: not even the models folder exists.
    EXPECT_FALSE(fs::exists(data.path() / "models"));
}

TEST_F(SettingsWindowTest, CloudChoiceIsRememberedAndEndsTheOnboarding) {
    open();
    // Choosing cloud ends onboarding at once, with one signal and no model.
    QSignalSpy completed(&NotificationCenter::shared(), &NotificationCenter::onboardingComplete);
    click("cloudButton");
    EXPECT_EQ(completed.count(), 1);
    ASSERT_TRUE(waitFor("settingsView"));
    // Read from a fresh AppState, so the choice was written to the settings file.
    EXPECT_TRUE(loadState()->cloudTranscriptionChosen()) << "stored for the next launch";
    EXPECT_EQ(text("modelStatus"), "Not installed");
    EXPECT_TRUE(shown("downloadModelButton"));
}

TEST_F(SettingsWindowTest, DeletingTheModelAsksFirstAndThenOffersTheDownloadAgain) {
    // A compiled set on the hub lets the onboarding finish without compiling.
    hub.addTree(test::compiledTinySet());
    open();
    click("downloadButton");
    ASSERT_TRUE(waitFor("readyScreen"));
    click("getStartedButton");
    ASSERT_TRUE(waitFor("deleteModelButton"));

    click("deleteModelButton");
    auto* dialog = object("deleteConfirm");
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->property("opened").toBool(); }, 5000));
    screenshot(QStringLiteral("settings-3-delete-confirm"));
    // Closes the dialog the way its "Keep" answer would, and the model must stay.
    QMetaObject::invokeMethod(dialog, "reject"); // "Keep"
    // The second open waits on the same dialog object, so it must survive being rejected.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog->property("visible").toBool(); }, 5000));
    EXPECT_TRUE(QFileInfo::exists(modelFolder()));

    click("deleteModelButton");
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->property("opened").toBool(); }, 5000));
    // Deleting removes the folder, returns the service to idle and unloads the transcription
    // service, all within the click.
    click("confirmDeleteButton");
    EXPECT_FALSE(QFileInfo::exists(modelFolder()));
    EXPECT_EQ(downloads->stateName(), "idle");
    ASSERT_TRUE(waitFor("downloadModelButton"));
    EXPECT_EQ(text("modelStatus"), "Not installed");
    EXPECT_FALSE(transcription.isLoaded());
}

TEST_F(SettingsWindowTest, TheModelCardOffersCancelWhileDownloadingAndAnEmptyFolderIsNoModel) {
    hub.addFile("parakeet-tdt-tiny.nemo", TestHub::readFile(test::tinyCheckpoint()));
    hub.failNext("parakeet-tdt-tiny.nemo", {200, "", false, true}); // stalls halfway
    // An empty model folder must still count as "Not installed": the folder alone is not a model.
    QDir().mkpath(modelFolder());
    appState->setCloudTranscriptionChosen(true);
    open();
    // Skips the onboarding screens and goes straight to the settings view, even though no model is
    // installed.
    controller->finishOnboarding();
    ASSERT_TRUE(waitFor("downloadModelButton"));
    EXPECT_EQ(text("modelStatus"), "Not installed");

    click("downloadModelButton");
    // Waits until bytes arrive, so the card is seen in its downloading state, with Cancel in place
    // of Delete.
    ASSERT_TRUE(QTest::qWaitFor([&] { return downloads->downloadedBytes() > 0; }, patienceMs));
    EXPECT_TRUE(shown("cancelModelDownloadButton"));
    EXPECT_FALSE(shown("deleteModelButton"));
    EXPECT_TRUE(text("modelStatus").startsWith("Downloading")) << text("modelStatus").toStdString();
    click("cancelModelDownloadButton");
    EXPECT_EQ(downloads->stateName(), "idle");
    ASSERT_TRUE(waitFor("downloadModelButton"));
    // Cancel removes the whole folder, including the one this test created empty before opening.
    EXPECT_FALSE(QFileInfo::exists(modelFolder()));
}

TEST_F(SettingsWindowTest, KeyRecorderStoresThePressedModifierAndRestartsTheListener) {
    int restarts = 0;
    // Counts each restart of the hotkey listener that the state asks for.
    appState->onHotkeyChanged = [&] { ++restarts; };
    appState->setCloudTranscriptionChosen(true);
    open();
    controller->finishOnboarding();
    ASSERT_TRUE(waitFor("hotkeyKeyCap"));
    scrollTo("shortcutCard");
    testing::SyntheticKeyboard keyboard;
    struct Case {
        const char* keysym;
        int storedCode;      // the hotkey afterwards
        bool stillCapturing; // the recorder waits for another key
    };
    // Keys that are not offered leave the recorder waiting. Escape ends capture without a change.
    // Each accepted modifier is stored as its key code and ends capture.
    const std::vector<Case> cases = {
        {"a", HotkeyConfig::defaultKeyCode, true},         // not a modifier: ignored
        {"Caps_Lock", HotkeyConfig::defaultKeyCode, true}, // not offered
        {"Escape", HotkeyConfig::defaultKeyCode, false},   // ends the capture without a change
        {"Alt_R", 61, false},                              // right Alt
        {"Control_L", 59, false},                          // left Ctrl
        {"Super_R", 54, false},                            // right Super
    };
    int expectedRestarts = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keysym);
        // The recorder is re-armed only after a case ended the capture. "a" and Caps_Lock leave it
        // capturing, so the next case taps without clicking.
        if (!appState->isCapturingHotkey()) {
            click("hotkeyKeyCap");
            ASSERT_TRUE(appState->isCapturingHotkey());
            testing::settle();
        }
        keyboard.tap(c.keysym);
        // Lets the synthetic key events reach the window and be handled before the checks.
        testing::settle(std::chrono::milliseconds(100));
        EXPECT_EQ(appState->hotkeyConfig().keyCode, c.storedCode);
        EXPECT_EQ(appState->isCapturingHotkey(), c.stillCapturing);
        // Only an accepted modifier restarts the listener, so the three modifier cases bring the
        // expected count to 3. Escape and the ignored keys add nothing.
        if (!c.stillCapturing && c.storedCode != HotkeyConfig::defaultKeyCode) {
            ++expectedRestarts;
        }
        EXPECT_EQ(restarts, expectedRestarts);
        // keysym is a const char*, so it is compared as a std::string by content, not by pointer.
        if (c.keysym == std::string("Alt_R")) {
            screenshot(QStringLiteral("settings-2-hotkey-recorded"));
        }
    }
    // 54 comes from Super_R, the last case, read back from the file.
    EXPECT_EQ(loadState()->hotkeyConfig().keyCode, 54) << "stored under hotkey_key_code";

    // A window closed while capturing does not leave the hotkey switched off.
    click("hotkeyKeyCap");
    ASSERT_TRUE(appState->isCapturingHotkey());
    // Closing directly, not through a button, still has to end the capture.
    controller->window()->close();
    EXPECT_FALSE(appState->isCapturingHotkey());
}

// Settings costs nothing while closed: the window and its items go soon after it is closed,
// and the next show builds it afresh, on the settings again; one shown again at once is kept.
TEST_F(SettingsWindowTest, AClosedWindowIsDestroyedAndTheNextShowBuildsItAgain) {
    appState->setCloudTranscriptionChosen(true);
    open();
    controller->finishOnboarding();
    ASSERT_TRUE(waitFor("settingsView"));
    QPointer<QQuickWindow> first = controller->window();
    QPointer<QObject> view = object("settingsView");

    // A closed window is not destroyed at once. It survives if it is shown again before the event
    // loop runs.
    first->close();
    controller->show(); // reopened before the event loop ran: the same window, still up
    QCoreApplication::processEvents();
    ASSERT_EQ(controller->window(), first.data());
    EXPECT_TRUE(first->isVisible());

    first->close();
    // QPointer turns null when the window is destroyed, after the close has been handled by the
    // event loop.
    EXPECT_TRUE(QTest::qWaitFor([&] { return first.isNull(); }, 2000));
    // The QML items go with the window, which is the point of rebuilding it on the next show.
    EXPECT_TRUE(view.isNull());
    EXPECT_EQ(controller->window(), nullptr);

    // The rebuilt window opens on the settings, not the onboarding, because onboarding was
    // finished earlier.
    controller->show();
    ASSERT_NE(controller->window(), nullptr) << controller->viewError().toStdString();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(controller->window()));
    EXPECT_EQ(controller->window()->title(), "Settings");
    EXPECT_TRUE(waitFor("settingsView"));
}

TEST_F(SettingsWindowTest, LaunchAtLoginWritesAndRemovesTheAutostartFile) {
    appState->setCloudTranscriptionChosen(true);
    open();
    controller->finishOnboarding();
    ASSERT_TRUE(waitFor("launchAtLoginSwitch"));
    EXPECT_FALSE(controller->launchAtLogin());

    // Below the fold: the switch is toggled as a keyboard user would (Space), not by a click.
    auto* toggle = item("launchAtLoginSwitch");
    // toggle() flips checked. toggled() is invoked as well, so the QML handler that reacts to a
    // user's toggle runs and writes the entry.
    QMetaObject::invokeMethod(toggle, "toggle");
    QMetaObject::invokeMethod(toggle, "toggled");
    ASSERT_TRUE(controller->launchAtLogin());
    QFile entry(autostartPath());
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    const QString written = QString::fromUtf8(entry.readAll());
    EXPECT_TRUE(written.startsWith("[Desktop Entry]\nType=Application\n"));
    // The executable path contains a space, so Exec holds it in double quotes.
    EXPECT_TRUE(written.contains("\nExec=\"/opt/Quillo Apps/quillo\"\n"));
    entry.close();

    QMetaObject::invokeMethod(toggle, "toggle");
    QMetaObject::invokeMethod(toggle, "toggled");
    EXPECT_FALSE(controller->launchAtLogin());
    // Switching off removes the file rather than leaving a disabled entry.
    EXPECT_FALSE(QFileInfo::exists(autostartPath()));
}

TEST_F(SettingsWindowTest, VoiceCommandsKeptHistoryAndWordsAsYouSpeakAreSwitchedAndStored) {
    // Points XDG_DATA_HOME into the temporary home for this test only, so the history file is
    // created there.
    const test::ScopedEnvironment dataHome{
        {"XDG_DATA_HOME", home.filePath(QStringLiteral("share")).toStdString()}};
    appState->setCloudTranscriptionChosen(true);
    open();
    controller->finishOnboarding();
    ASSERT_TRUE(waitFor("voiceCommandsSwitch"));
    // Both switches start off, and each is turned on the way a user would toggle it.
    for (const char* name : {"voiceCommandsSwitch", "keepHistorySwitch"}) {
        auto* toggle = item(name);
        EXPECT_FALSE(toggle->property("checked").toBool()) << name << " is off at first";
        QMetaObject::invokeMethod(toggle, "toggle");
        QMetaObject::invokeMethod(toggle, "toggled");
    }
    // The words as you speak are on at first; switched off, that is stored.
    auto* preview = item("livePreviewSwitch");
    ASSERT_NE(preview, nullptr);
    EXPECT_TRUE(preview->property("checked").toBool());
    QMetaObject::invokeMethod(preview, "toggle");
    QMetaObject::invokeMethod(preview, "toggled");
    scrollTo("voiceCommands");
    screenshot(QStringLiteral("settings-voice-commands-history"));
    // Turning on keep history creates the history file under the data home set above.
    EXPECT_TRUE(QFileInfo::exists(AppState::historyFile()));
    const auto stored = loadState();
    EXPECT_TRUE(stored->voiceCommands());
    EXPECT_TRUE(stored->keepHistory());
    EXPECT_FALSE(stored->livePreview());
}

// The idle unload's choice shows what is stored (also a count set outside Settings) and stores
// what the user picks.
TEST_F(SettingsWindowTest, TheIdleUnloadChoiceShowsTheStoredMinutesAndStoresANewChoice) {
    // 42 is set before the window opens, so the menu must show a stored value and not only one of
    // its own choices.
    appState->setUnloadModelAfterMinutes(42);
    appState->setCloudTranscriptionChosen(true);
    open();
    controller->finishOnboarding();
    ASSERT_TRUE(waitFor("unloadModelAfter"));
    auto* choice = item("unloadModelAfter");
    EXPECT_EQ(choice->property("currentText").toString(), QStringLiteral("After 42 minutes"));
    // Selects "Never" and emits activated, as a user's pick would. Only then is the choice stored,
    // as 0 minutes.
    choice->setProperty("currentIndex", 0);
    QMetaObject::invokeMethod(choice, "activated", Q_ARG(int, 0));
    EXPECT_EQ(choice->property("currentText").toString(), QStringLiteral("Never"));
    scrollTo("unloadModel");
    screenshot(QStringLiteral("settings-unload-model"));
    EXPECT_EQ(loadState()->unloadModelAfterMinutes(), 0);
}

// The microphone menu lists what is plugged in and follows plugging and unplugging while the
// window is open; the choice is stored by the source's name, and while it is unplugged the card
// says which microphone dictations use instead.
TEST_F(SettingsWindowTest, TheMicrophoneMenuFollowsHotPlugAndStoresTheChoiceByName) {
    // The private PulseAudio server must be running before the sources are started, so they list
    // its VirtualMic.
    test::PrivatePulseServer::instance();
    microphones.start();
    AudioRecorderService recorder;
    // Links the stored choice, the listed sources and the recorder, so choosing a source updates
    // the controller's microphone name and level.
    MicrophoneChoice choice(*appState, microphones, recorder);
    appState->setCloudTranscriptionChosen(true);
    open();
    controller->finishOnboarding();
    ASSERT_TRUE(waitFor("microphoneChoice"));
    auto* menu = item("microphoneChoice");
    // Reads each menu entry through the ComboBox's textAt(), in order.
    const auto entries = [menu] {
        QStringList texts;
        for (int i = 0; i < menu->property("count").toInt(); ++i) {
            QString entry;
            QMetaObject::invokeMethod(menu, "textAt", Q_RETURN_ARG(QString, entry), Q_ARG(int, i));
            texts << entry;
        }
        return texts;
    };
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return entries() == QStringList{"Default microphone", "VirtualMic"};
        },
        10'000))
        << entries().join(", ").toStdString();
    EXPECT_EQ(menu->property("currentText").toString(), "Default microphone");

    // A sine-wave source with Bluetooth properties stands in for a plugged-in headset. The menu
    // labels it by its description plus the bus.
    test::LoadedModule headset({"module-sine-source", "source_name=bluez_input.headset",
                                "source_properties=\"device.description=WH-1000XM4 "
                                "device.bus=bluetooth\""});
    const QStringList plugged{"Default microphone", "VirtualMic", "WH-1000XM4 (Bluetooth headset)"};
    ASSERT_TRUE(QTest::qWaitFor([&] { return entries() == plugged; }, 10'000))
        << entries().join(", ").toStdString();
    // Index 2 is the headset. The choice is stored by its source name, not by its label.
    menu->setProperty("currentIndex", 2);
    QMetaObject::invokeMethod(menu, "activated", Q_ARG(int, 2));
    EXPECT_EQ(loadState()->microphone(), "bluez_input.headset");
    // The permissions card checks, and its meter listens to, the microphone dictations use.
    EXPECT_TRUE(QTest::qWaitFor([&] { return controller->microphoneName() == "WH-1000XM4"; }, 5000))
        << controller->microphoneName().toStdString();
    // The sine source's tone drives the level above 0.2 within a few seconds.
    EXPECT_TRUE(QTest::qWaitFor([&] { return controller->microphoneLevel() > 0.2; }, 5000))
        << "the headset's tone";
    EXPECT_EQ(text("microphoneNotice"), "Dictations record from this microphone while it is "
                                        "connected, and from the default one while it is not.");

    // While it is chosen, an unplugged source stays in the menu, marked as not connected, and
    // stays selected.
    headset.unload();
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return entries().last() == "WH-1000XM4 (Bluetooth headset) (not connected)" &&
                   entries().size() == 3;
        },
        10'000))
        << entries().join(", ").toStdString();
    EXPECT_EQ(menu->property("currentText").toString(),
              "WH-1000XM4 (Bluetooth headset) (not connected)");
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return text("microphoneNotice") ==
                   "Microphone \u201cWH-1000XM4 (Bluetooth headset)\u201d is not connected "
                   "\u2014 using the default microphone";
        },
        10'000))
        << text("microphoneNotice").toStdString();
    scrollTo("microphoneCard");
    screenshot(QStringLiteral("settings-microphone-unplugged"));

    // Choosing "Default microphone" stores an empty name. The unplugged entry is then dropped,
    // since it is no longer chosen.
    menu->setProperty("currentIndex", 0);
    QMetaObject::invokeMethod(menu, "activated", Q_ARG(int, 0));
    EXPECT_EQ(loadState()->microphone(), "");
    EXPECT_TRUE(appState->microphoneNotice().isEmpty());
    EXPECT_EQ(entries(), (QStringList{"Default microphone", "VirtualMic"}));
}

TEST_F(SettingsWindowTest, PermissionsShowTheMicrophoneItsMuteAndItsLevelLive) {
    auto& pulse = test::PrivatePulseServer::instance();
    // A recording the server can play into its sink. The virtual microphone picks it up, so the
    // level meter has something to show.
    const auto speech = pulse.speechFile();
    appState->setCloudTranscriptionChosen(true);
    open();
    controller->finishOnboarding();
    ASSERT_TRUE(waitFor("permissionsCard"));
    // Under the test desktop's X server no fix command is offered and the advice stays hidden.
    EXPECT_TRUE(controller->keyAccessGranted()) << "X11 sees every key";
    EXPECT_TRUE(controller->keyAccessFixCommand().isEmpty());
    EXPECT_FALSE(shown("keyAccessAdvice"));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return controller->microphoneStatus() == "available"; }, 10'000));
    EXPECT_EQ(controller->microphoneName(), "VirtualMic");

    const auto player = pulse.startPlaying(speech); // the virtual microphone hears the sink
    EXPECT_TRUE(QTest::qWaitFor([&] { return controller->microphoneLevel() > 0.05; }, 10'000));
    scrollTo("permissionsCard");
    screenshot(QStringLiteral("settings-5-permissions"));
    // The player is stopped and reaped, so it does not outlive the test.
    player->kill();
    player->waitForFinished();

    // Mutes the virtual source through pactl. The controller's periodic re-check must report
    // "muted" and hide the level meter.
    pulse.pactl({"set-source-mute", "vmic", "1"});
    EXPECT_TRUE(QTest::qWaitFor([&] { return controller->microphoneStatus() == "muted"; }, 5000))
        << "re-checked within a second or two";
    EXPECT_FALSE(shown("microphoneLevel"));
    pulse.pactl({"set-source-mute", "vmic", "0"});
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return controller->microphoneStatus() == "available"; }, 5000));
}

TEST_F(SettingsWindowTest, KeyAccessCardSaysHowToGetTheHotkeyWhereQuilloCannotSeeTheKeys) {
    // A sway session (no keyboard device is readable here); the compositor itself is not asked.
    qputenv("WAYLAND_DISPLAY", "/nonexistent/wayland-0");
    qputenv("XDG_CURRENT_DESKTOP", "sway");
    appState->setCloudTranscriptionChosen(true);
    open();
    controller->finishOnboarding();
    ASSERT_TRUE(waitFor("permissionsCard"));
    EXPECT_FALSE(controller->keyAccessGranted());
    // The same command is expected in the advice text below, in quotes.
    EXPECT_EQ(controller->keyAccessFixCommand(), "sudo usermod -aG input $USER");
    ASSERT_TRUE(shown("keyAccessAdvice"));
    const QString advice = text("keyAccessAdvice");
    EXPECT_TRUE(advice.contains("\"sudo usermod -aG input $USER\", then log out and back in"))
        << advice.toStdString();
    // The advice also gives a sway bindsym line that runs the app's toggle option.
    EXPECT_TRUE(advice.contains("\"bindsym $mod+Shift+d exec quillo --toggle\""))
        << "the exact line for this desktop";
    scrollTo("permissionsCard");
    screenshot(QStringLiteral("settings-6-key-access-advice"));
    qunsetenv("WAYLAND_DISPLAY");
    qunsetenv("XDG_CURRENT_DESKTOP");
}

TEST(AutostartEntryTest, ReadsTheSwitchesOtherToolsWriteAndQuotesTheCommand) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("quillo.desktop"));
    // The entry only reads the file at this path, so each write below changes what isEnabled()
    // returns.
    const AutostartEntry entry(path);
    const auto write = [&](const char* text) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    };
    EXPECT_FALSE(entry.isEnabled());
    // A file with an Exec line counts as enabled. Either Hidden=true or
    // X-GNOME-Autostart-enabled=false turns it off.
    write("[Desktop Entry]\nExec=quillo\n");
    EXPECT_TRUE(entry.isEnabled());
    write("[Desktop Entry]\nExec=quillo\nHidden=true\n");
    EXPECT_FALSE(entry.isEnabled());
    write("[Desktop Entry]\nExec=quillo\nX-GNOME-Autostart-enabled=false\n");
    EXPECT_FALSE(entry.isEnabled());
    EXPECT_EQ(AutostartEntry::execLine(QStringLiteral("/usr/bin/quillo")), "\"/usr/bin/quillo\"");
    // The path is wrapped in double quotes. In this example each $ and " gets two backslashes
    // before it and the one backslash becomes four.
    EXPECT_EQ(AutostartEntry::execLine(QStringLiteral("/o/a$b\"c\\d")),
              "\"/o/a\\\\$b\\\\\"c\\\\\\\\d\"");
}

TEST_F(SettingsWindowTest, CloudEndpointIsValidatedAndAnEmptyTokenIsNotSaved) {
    appState->setCloudTranscriptionChosen(true);
    open();
    controller->finishOnboarding();
    ASSERT_TRUE(waitFor("cloudCard"));

    // Typed into the field and saved as a user would: refused, and the field keeps the text.
    scrollTo("cloudCard");
    auto* field = item("proxyBaseUrlField");
    // Clears the field and inserts text through its QML methods, as typing would, before Save is
    // clicked.
    QMetaObject::invokeMethod(field, "clear");
    QMetaObject::invokeMethod(field, "insert", Q_ARG(int, 0),
                              Q_ARG(QString, QStringLiteral("http://example.org/v1")));
    click("saveProxyBaseUrlButton");
    EXPECT_TRUE(controller->proxyStatusIsError());
    EXPECT_EQ(text("proxyStatus"), "This Cloud Endpoint cannot be used: plain http is allowed "
                                   "only for localhost; use https.");
    // A refused address stays in the field, so the user can correct it.
    EXPECT_EQ(field->property("text").toString(), "http://example.org/v1");
    controller->saveProxyBaseUrl(QStringLiteral("http://127.0.0.1:8080/"));
    EXPECT_FALSE(controller->proxyStatusIsError());
    EXPECT_EQ(controller->proxyBaseUrl(), "http://127.0.0.1:8080");

    // A token made only of spaces is refused with a message, not saved as empty.
    controller->saveToken(QStringLiteral("   "));
    EXPECT_TRUE(controller->tokenStatusIsError());
    EXPECT_EQ(text("tokenStatus"), "Enter a token to save it.");
    scrollTo("cloudCard");
    screenshot(QStringLiteral("settings-4-cloud"));
}

TEST_F(SettingsWindowTest, VocabularyTabAddsAndRemovesWithinTheLimits) {
    appState->setCloudTranscriptionChosen(true);
    open();
    controller->finishOnboarding();
    ASSERT_TRUE(waitFor("tabVocabulary"));
    click("tabVocabulary");
    ASSERT_TRUE(waitFor("emptyVocabulary"));
    // Every character of the empty state is in the fonts the machine has: no missing-glyph box.
    for (const auto* label : item("emptyVocabulary")->findChildren<QQuickItem*>()) {
        const QString shown = label->property("text").toString();
        const QFontMetricsF metrics(label->property("font").value<QFont>());
        for (const char32_t c : shown.toUcs4()) {
            EXPECT_TRUE(c == u'\n' || metrics.inFontUcs4(c))
                << "U+" << std::hex << static_cast<std::uint32_t>(c) << " in "
                << shown.toStdString();
        }
    }
    screenshot(QStringLiteral("vocabulary-1-empty"));

    auto* field = item("newWordField");
    // Sets the text and emits accepted, as pressing Enter would.
    const auto submit = [&](const QString& typed) {
        field->setProperty("text", typed);
        QMetaObject::invokeMethod(field, "accepted");
    };
    struct Case {
        QString typed;
        QStringList vocabulary; // afterwards
        QString fieldAfter;
        QString notice; // what the tab says when nothing was added
    };
    // The cases run in order and each depends on the list left by the last. Text is trimmed, a
    // word differing only in case is refused with a notice and stays in the field, and blanks
    // change nothing silently.
    const std::vector<Case> cases = {
        {QStringLiteral("  Kubernetes \n"), {"Kubernetes"}, "", ""}, // trimmed, field cleared
        {QStringLiteral("kubernetes"),
         {"Kubernetes"},
         "kubernetes",
         "\u201cKubernetes\u201d is already in your vocabulary."}, // duplicate ignoring case
        {QStringLiteral("   "), {"Kubernetes"}, "   ", ""},        // blanks: nothing
        {QStringLiteral("NeMo"), {"Kubernetes", "NeMo"}, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed.toStdString());
        submit(c.typed);
        EXPECT_EQ(appState->vocabulary(), c.vocabulary);
        EXPECT_EQ(field->property("text").toString(), c.fieldAfter);
        EXPECT_EQ(text("vocabularyNotice"), c.notice);
    }
    field->setProperty("text", QStringLiteral("  "));
    // Blanks still enable the button, even though submitting them adds nothing.
    EXPECT_TRUE(item("addWordButton")->isEnabled()) << "blanks enable the button";
    field->setProperty("text", QString());
    EXPECT_EQ(text("vocabularyCounter"), "2/150");
    EXPECT_EQ(loadState()->vocabulary(), (QStringList{"Kubernetes", "NeMo"})) << "persisted";
    screenshot(QStringLiteral("vocabulary-2-list"));

    // Adds 148 words to the 2 already there, filling the list to its limit of 150.
    for (int i = 2; i < 150; ++i) {
        appState->addWord(QStringLiteral("term %1").arg(i));
    }
    // At the limit the word is refused and stays in the field, and the button is disabled.
    submit(QStringLiteral("one more"));
    EXPECT_EQ(appState->vocabulary().size(), 150);
    EXPECT_EQ(field->property("text").toString(), "one more");
    EXPECT_FALSE(item("addWordButton")->isEnabled());
    EXPECT_EQ(text("vocabularyCounter"), "150/150");
    screenshot(QStringLiteral("vocabulary-3-full"));

    // Empties the list from the end through AppState, down to one word, so the remove button can
    // be clicked.
    while (appState->vocabulary().size() > 1) {
        appState->removeWord(appState->vocabulary().size() - 1);
    }
    // Lets the list view drop the removed rows, so removeWord0 is the last one left.
    testing::settle();
    click("removeWord0");
    EXPECT_TRUE(appState->vocabulary().isEmpty());
    EXPECT_TRUE(waitFor("emptyVocabulary"));
}

// Import and Export open a file dialog; the chosen list is read or written and the card says
// what happened. A list that cannot be read changes nothing and says why.
TEST_F(SettingsWindowTest, VocabularyTabImportsAndExportsAListThroughTheFileDialog) {
    appState->setCloudTranscriptionChosen(true);
    open();
    controller->finishOnboarding();
    ASSERT_TRUE(waitFor("tabVocabulary"));
    click("tabVocabulary");
    ASSERT_TRUE(waitFor("emptyVocabulary"));
    EXPECT_FALSE(item("exportVocabularyButton")->isEnabled()) << "nothing to export";

    QTemporaryDir lists;
    const QString listPath = lists.filePath(QStringLiteral("terms.txt"));
    {
        QFile list(listPath);
        ASSERT_TRUE(list.open(QIODevice::WriteOnly));
        // The list has a duplicate differing only in case, a blank line and a doubled space. The
        // last name is written as UTF-8 bytes, and the expectation below names the same letters by
        // code point.
        list.write("Kubernetes\nNew  York Times\nkubernetes\n\nZo\xc3\xab Salda\xc3\xb1"
                   "a\n");
    }
    // Polls the top-level widgets for the visible file dialog by its objectName, fills in its file
    // name, accepts it and waits until it is destroyed.
    const auto answerDialog = [&](const QString& path) {
        QFileDialog* dialog = nullptr;
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                // Keeps the last matching widget found, in case several top-level widgets share
                // the name.
                for (auto* widget : QApplication::topLevelWidgets()) {
                    if (widget->objectName() == QStringLiteral("vocabularyFileDialog") &&
                        widget->isVisible()) {
                        dialog = qobject_cast<QFileDialog*>(widget);
                    }
                }
                return dialog != nullptr;
            },
            patienceMs));
        ASSERT_NE(dialog, nullptr);
        const QPointer<QFileDialog> watched(dialog);
        // As a user types the path: selectFile() waits for the folder listing to load.
        auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        ASSERT_NE(name, nullptr);
        name->setText(path);
        static_cast<QDialog*>(dialog)->accept(); // QFileDialog hides it; it overrides it
        EXPECT_TRUE(QTest::qWaitFor([&] { return watched.isNull(); }, dialogPatienceMs))
            << "closed";
    };

    click("importVocabularyButton");
    answerDialog(listPath);
    // The doubled space is collapsed to one, and the lowercase duplicate and the blank line are
    // skipped. That is 3 terms, as the status reports.
    EXPECT_EQ(appState->vocabulary(),
              (QStringList{"Kubernetes", "New York Times", "Zo\u00eb Salda\u00f1a"}));
    EXPECT_EQ(text("vocabularyFileStatus"), "Added 3 terms; 1 duplicate and 1 blank line skipped.");
    EXPECT_FALSE(controller->vocabularyFileStatusIsError());
    EXPECT_EQ(loadState()->vocabulary().size(), 3) << "persisted";
    screenshot(QStringLiteral("vocabulary-5-imported"));

    const QString exportPath = lists.filePath(QStringLiteral("exported.txt"));
    click("exportVocabularyButton");
    answerDialog(exportPath);
    EXPECT_EQ(text("vocabularyFileStatus"), "Exported 3 terms to \u201cexported.txt\u201d.");
    QFile exported(exportPath);
    ASSERT_TRUE(exported.open(QIODevice::ReadOnly));
    // Exported as UTF-8, one term per line, each ending in a newline, in the list's order.
    EXPECT_EQ(exported.readAll(), "Kubernetes\nNew York Times\nZo\xc3\xab Salda\xc3\xb1"
                                  "a\n");

    // Called directly with a path that does not exist: an error status, and the vocabulary keeps
    // its 3 terms.
    controller->importVocabulary(lists.filePath(QStringLiteral("missing.txt")));
    EXPECT_TRUE(controller->vocabularyFileStatusIsError());
    EXPECT_TRUE(text("vocabularyFileStatus").startsWith("Cannot read \u201cmissing.txt\u201d"))
        << text("vocabularyFileStatus").toStdString();
    EXPECT_EQ(appState->vocabulary().size(), 3);
    screenshot(QStringLiteral("vocabulary-6-import-error"));
}

// Beside the vocabulary: the on-device boosting switch (on by default) and its strength, both
// stored and both showing what is stored.
TEST_F(SettingsWindowTest, VocabularyTabSwitchesBoostingAndChoosesItsStrength) {
    appState->setCloudTranscriptionChosen(true);
    open();
    controller->finishOnboarding();
    ASSERT_TRUE(waitFor("tabVocabulary"));
    click("tabVocabulary");
    ASSERT_TRUE(waitFor("boostCard"));
    auto* toggle = item("boostSwitch");
    auto* strength = item("boostStrength");
    ASSERT_TRUE(toggle && strength);
    // Boosting starts on at medium strength, and the strength menu is enabled.
    EXPECT_TRUE(toggle->property("checked").toBool());
    EXPECT_EQ(strength->property("currentValue").toString(), "medium");
    EXPECT_TRUE(strength->isEnabled());

    // Index 2 stores strong. Turning boosting off then disables the menu but keeps the stored
    // strength.
    strength->setProperty("currentIndex", 2);
    QMetaObject::invokeMethod(strength, "activated", Q_ARG(int, 2));
    EXPECT_EQ(appState->vocabularyBoostStrength(), VocabularyBoostStrength::strong);
    QMetaObject::invokeMethod(toggle, "toggle");
    QMetaObject::invokeMethod(toggle, "toggled");
    EXPECT_FALSE(appState->boostVocabulary());
    EXPECT_FALSE(strength->isEnabled());
    screenshot(QStringLiteral("vocabulary-4-boost-off"));

    const auto stored = loadState();
    EXPECT_FALSE(stored->boostVocabulary());
    EXPECT_EQ(stored->vocabularyBoostStrength(), VocabularyBoostStrength::strong);
    // Changes made through AppState, outside the window, are reflected by the switch and the menu.
    appState->setVocabularyBoostStrength(VocabularyBoostStrength::light);
    appState->setBoostVocabulary(true);
    EXPECT_EQ(strength->property("currentValue").toString(), "light");
    EXPECT_TRUE(toggle->property("checked").toBool());

    // Why the installed model cannot boost, while boosting is on.
    EXPECT_FALSE(shown("boostProblem"));
    // The problem text is shown only while boosting is on and a problem is set. Switching boosting
    // off hides it again.
    appState->setVocabularyBoostProblem(QStringLiteral("This model set lacks its tokenizer"));
    EXPECT_TRUE(shown("boostProblem"));
    EXPECT_EQ(text("boostProblem"), "This model set lacks its tokenizer");
    appState->setBoostVocabulary(false);
    EXPECT_FALSE(shown("boostProblem"));
}

} // namespace
} // namespace quillo::app
