/*
 * Backs the settings and onboarding window: it builds the view on demand through ViewEngine, holds
 * the model, disk, permission, microphone, hotkey, autostart, vocabulary, endpoint and token state
 * with change signals, and passes the window's actions on to AppState and the services. Timers
 * poll only while they are needed: a refresh each second while visible, the level meter ten times
 * a second, the download speed while downloading. Hiding the window stops polling, ends hotkey
 * capture and schedules the window's release, so each show after that builds a fresh one.
 */
#include "app/SettingsWindowController.hpp"

#include "app/Platform/Audio/MicrophoneCheck.hpp"
#include "app/Platform/Keys/HotkeyKeys.hpp"
#include "app/Platform/Keys/KeyAccessCheck.hpp"
#include "app/Platform/Session/DesktopSession.hpp"
#include "app/Services/Cloud/ApiTokenSource.hpp"
#include "app/Services/Cloud/ProxyBaseUrl.hpp"
#include "app/Services/Cloud/ProxySettings.hpp"
#include "app/Services/HeapTrim.hpp"
#include "app/Services/OffMainThread.hpp"
#include "app/Services/OnDevice/ModelDownloadService.hpp"
#include "app/Services/OnDevice/ModelPaths.hpp"
#include "app/Services/Recording/MicrophoneSources.hpp"
#include "app/Services/UpdaterService.hpp"
#include "app/State/AppState.hpp"
#include "app/State/NotificationCenter.hpp"
#include "app/ViewEngine.hpp"
#include "speech/ModelSet/ModelStore.hpp"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QQuickWindow>
#include <QVariant>

namespace quillo::app {

namespace {

// The native scan code of a Linux key event is the evdev code plus 8 (the X11 keycode offset,
// which Wayland's keymaps keep too).
constexpr int scanCodeOffset = 8;

// Gives the short name kept in microphoneStatus_; noSoundServer and any unlisted value fall
// through to the last return.
QString microphoneStatusName(MicrophoneCheck::Status status) {
    switch (status) {
    case MicrophoneCheck::Status::available:
        return QStringLiteral("available");
    case MicrophoneCheck::Status::muted:
        return QStringLiteral("muted");
    case MicrophoneCheck::Status::noMicrophone:
        return QStringLiteral("none");
    case MicrophoneCheck::Status::noSoundServer:
        break;
    }
    return QStringLiteral("noSoundServer");
}

} // namespace

// The application's wiring: the shared services, the model folder, the disk-space query, the
// autostart entry and this executable's path, which setLaunchAtLogin hands to the autostart entry.
SettingsWindowController::Dependencies SettingsWindowController::Dependencies::application() {
    return {&AppState::shared(),
            &ModelDownloadService::shared(),
            &UpdaterService::shared(),
            ModelPaths::parakeetV3(),
            &ModelPaths::availableDiskSpace,
            AutostartEntry{},
            QCoreApplication::applicationFilePath(),
            &MicrophoneSources::shared()};
}

SettingsWindowController::SettingsWindowController(Dependencies dependencies, QObject* parent)
    : QObject(parent), dependencies_(std::move(dependencies)) {
    // windowVisibilityChanged starts this timer on show and stops it on hide.
    refreshTimer_.setInterval(1000);
    connect(&refreshTimer_, &QTimer::timeout, this, &SettingsWindowController::refresh);
    // Started only after the level meter has opened a microphone.
    levelTimer_.setInterval(100);
    connect(&levelTimer_, &QTimer::timeout, this, &SettingsWindowController::sampleLevel);
    connect(&NotificationCenter::shared(), &NotificationCenter::onboardingComplete, this,
            &SettingsWindowController::onboardingEnded);
    // The speed is sampled once a second while downloading, so a stalled transfer shows too.
    rateTimer_.setInterval(1000);
    connect(&rateTimer_, &QTimer::timeout, this, &SettingsWindowController::sampleDownload);
    // Each state change zeroes the speed and takes a new baseline, so the next sample counts only
    // bytes from that point.
    connect(dependencies_.downloadService, &ModelDownloadService::stateChanged, this, [this] {
        downloadRate_ = 0;
        lastSampleMs_ = QDateTime::currentMSecsSinceEpoch();
        lastSampleBytes_ = dependencies_.downloadService->downloadedBytes();
        emit downloadRateChanged();
        if (dependencies_.downloadService->state().kind == DownloadState::Kind::downloading) {
            rateTimer_.start();
        } else {
            rateTimer_.stop();
        }
        refreshModel();
    });
    connect(dependencies_.appState, &AppState::hotkeyConfigChanged, this,
            &SettingsWindowController::hotkeyChanged);
    connect(dependencies_.appState, &AppState::microphoneChanged, this,
            &SettingsWindowController::microphoneChoicesChanged);
    // Microphones and the updater may be null; every use of them checks first.
    if (dependencies_.microphones != nullptr) {
        connect(dependencies_.microphones, &MicrophoneSources::sourcesChanged, this,
                &SettingsWindowController::microphoneChoicesChanged);
    }
    if (dependencies_.updater != nullptr) {
        connect(dependencies_.updater, &UpdaterService::canCheckForUpdatesChanged, this,
                &SettingsWindowController::canCheckForUpdatesChanged);
    }
    // The endpoint field and its status are filled from settings before any window exists.
    loadProxyBaseUrl();
}

SettingsWindowController::~SettingsWindowController() {
    if (window_) {
        // The window goes first: hiding it as it goes must not reach members already gone.
        window_->disconnect(this);
        window_.reset();
    }
    // The capture flag lives in AppState, so it is cleared here as well as when the window hides.
    cancelHotkeyCapture();
}

QString SettingsWindowController::modelName() const {
    return QStringLiteral("Parakeet TDT 0.6B v3");
}

QString SettingsWindowController::version() const {
    const QString version = QCoreApplication::applicationVersion();
    // An empty application version shows as 1.0.
    return version.isEmpty() ? QStringLiteral("1.0") : version;
}

int SettingsWindowController::hotkeyCode() const {
    return dependencies_.appState->hotkeyConfig().keyCode;
}

QString SettingsWindowController::hotkeyKeyName() const {
    // Codes outside the listed ones show the generic label "key".
    switch (dependencies_.appState->hotkeyConfig().keyCode) {
    case 58:
        return QStringLiteral("left alt");
    case 61:
        return QStringLiteral("right alt");
    case 59:
        return QStringLiteral("left ctrl");
    case 62:
        return QStringLiteral("right ctrl");
    case 56:
        return QStringLiteral("left shift");
    case 60:
        return QStringLiteral("right shift");
    case 55:
        return QStringLiteral("left super");
    case 54:
        return QStringLiteral("right super");
    case 57:
        return QStringLiteral("caps lock");
    case 63:
        return QStringLiteral("fn");
    default:
        return QStringLiteral("key");
    }
}

QVariantList SettingsWindowController::microphoneChoices() const {
    const QString chosen = dependencies_.appState->microphone();
    if (dependencies_.microphones != nullptr) {
        return dependencies_.microphones->choices(chosen);
    }
    // Without the shared source list, a temporary MicrophoneSources builds the choices on each
    // call.
    return MicrophoneSources().choices(chosen);
}

bool SettingsWindowController::canCheckForUpdates() const {
    return dependencies_.updater != nullptr && dependencies_.updater->canCheckForUpdates();
}

void SettingsWindowController::checkForUpdates() {
    if (canCheckForUpdates()) {
        dependencies_.updater->checkForUpdates();
    }
}

// Example: 50 MB left at 5 MB/s gives 10 seconds; -1 means unknown, before the first speed sample
// or once nothing is left.
double SettingsWindowController::secondsLeft() const {
    const qint64 left = dependencies_.downloadService->totalBytes() -
                        dependencies_.downloadService->downloadedBytes();
    if (downloadRate_ <= 0 || left <= 0) {
        return -1;
    }
    return static_cast<double>(left) / downloadRate_;
}

void SettingsWindowController::show() {
    // If the view cannot be created, viewError_ holds why, nothing is shown, and the next show
    // tries again.
    if (!window_) {
        build();
        if (!window_) {
            return;
        }
    }
    // Onboarding shows until this controller has seen onboardingComplete or the model is ready.
    const bool onboarding = !onboardingDismissed_ && dependencies_.downloadService->state().kind !=
                                                         DownloadState::Kind::ready;
    if (onboarding != showOnboarding_) {
        showOnboarding_ = onboarding;
        emit showOnboardingChanged();
    }
    // Refreshed before showing, so the window opens with current values, not those from its last
    // visible time.
    refresh();
    window_->show();
    window_->raise();
    window_->requestActivate();
}

void SettingsWindowController::build() {
    const auto object = [](QObject* o) { return QVariant::fromValue(o); };
    auto window = ViewEngine::createWindow(
        QStringLiteral("SettingsOrOnboardingView"),
        {{QStringLiteral("controller"), object(this)},
         {QStringLiteral("appState"), object(dependencies_.appState)},
         {QStringLiteral("downloadService"), object(dependencies_.downloadService)}});
    if (!window) {
        viewError_ = window.error();
        qWarning("Quillo: the settings window cannot be shown: %s", qPrintable(viewError_));
        return;
    }
    window_ = std::move(window).value();
    // Connected before the first sync, so the timers follow every later show and hide.
    connect(window_.get(), &QWindow::visibleChanged, this,
            &SettingsWindowController::windowVisibilityChanged);
    windowVisibilityChanged(window_->isVisible());
}

void SettingsWindowController::releaseWindow() {
    if (!window_ || window_->isVisible()) {
        return; // shown again before this ran
    }
    // Its items, scene graph and render thread go with it; the next show builds it afresh.
    window_->disconnect(this);
    window_.reset();
    HeapTrim::releaseFreePages(); // what it freed lies in the arenas of its threads otherwise
}

void SettingsWindowController::windowVisibilityChanged(bool visible) {
    if (visible) {
        refreshTimer_.start();
        return;
    }
    refreshTimer_.stop();
    levelTimer_.stop();
    levelMeter_.stop();
    // One last sample lets the level property catch up with the stopped meter.
    sampleLevel();
    // A recorder left waiting would keep the hotkey off with no window to end it.
    cancelHotkeyCapture();
    // A closed window is not kept: the settings are looked at now and then, and a kept window
    // holds its items and its own renderer for the rest of the session. Not from inside the
    // window's own signal, though.
    if (window_) {
        QTimer::singleShot(0, this, &SettingsWindowController::releaseWindow);
    }
}

void SettingsWindowController::sampleLevel() {
    const double level = levelMeter_.level();
    // Emits only on change, so a steady level sends no signal every tick.
    if (level != microphoneLevel_) {
        microphoneLevel_ = level;
        emit microphoneLevelChanged();
    }
}

void SettingsWindowController::onboardingEnded() {
    // Stays set for the controller's life, so later shows open the settings even while the model
    // is not ready.
    onboardingDismissed_ = true;
    if (showOnboarding_) {
        showOnboarding_ = false;
        emit showOnboardingChanged();
    }
}

void SettingsWindowController::refresh() {
    refreshModel();
    refreshLaunchAtLogin();
    refreshPermissions();
}

void SettingsWindowController::refreshModel() {
    // The folder size is summed only when installed; a change in either value emits modelChanged.
    const bool installed = ModelPaths::isInstalled(dependencies_.modelFolder);
    const qint64 size = installed ? ModelPaths::folderSize(dependencies_.modelFolder) : 0;
    if (installed != modelInstalled_ || size != modelSizeBytes_) {
        modelInstalled_ = installed;
        modelSizeBytes_ = size;
        // Read again only when the set changed: the header is small, but this runs every second.
        const auto name =
            installed ? speech::ModelStore(dependencies_.modelFolder.toStdString()).precisionName()
                      : std::string();
        modelPrecision_ = QString::fromStdString(name);
        emit modelChanged();
    }
    const qint64 free = dependencies_.freeSpace();
    if (free != freeSpaceBytes_) {
        freeSpaceBytes_ = free;
        emit freeSpaceChanged();
    }
}

void SettingsWindowController::refreshLaunchAtLogin() {
    // Read from the autostart entry on each refresh, so a change made outside the window shows
    // within a second.
    const bool enabled = dependencies_.autostart.isEnabled();
    if (enabled != launchAtLogin_) {
        launchAtLogin_ = enabled;
        emit launchAtLoginChanged();
    }
}

void SettingsWindowController::refreshPermissions() {
    // Key access is checked synchronously on every refresh, and permissionsChanged fires each time
    // whether or not anything changed.
    const auto keys = KeyAccessCheck::run();
    keyAccessGranted_ = keys.isGranted;
    keyAccessUsesEvdev_ = keys.usesEvdev;
    keyAccessFixCommand_ = keys.fixCommand();
    keyAccessAdvice_ = keys.isGranted ? QString() : DesktopSession::current().hotkeyAdvice();
    emit permissionsChanged();
    // At most one microphone check runs at a time; refreshes meanwhile update key access only.
    if (permissionCheckRunning_) {
        return;
    }
    // The sound server is asked off the main thread: a stuck server must not freeze the window.
    permissionCheckRunning_ = true;
    // The chosen microphone while it is connected, as dictations use it.
    const QString chosenName = dependencies_.appState->microphone();
    // An empty name is passed as no choice.
    const auto chosen =
        chosenName.isEmpty() ? std::nullopt : std::optional{chosenName.toStdString()};
    runOffMainThread<MicrophoneCheck>(
        this, [chosen] { return MicrophoneCheck::run(chosen); },
        [this](MicrophoneCheck mic) {
            permissionCheckRunning_ = false;
            microphoneStatus_ = microphoneStatusName(mic.status);
            microphoneName_ = QString::fromStdString(mic.description);
            emit permissionsChanged();
            // The meter follows the usable microphone while the window is up.
            const bool wanted = mic.isAvailable() && window_ && window_->isVisible();
            // Restarted only when stopped or on a different input; if start fails, the level timer
            // stays off and the next refresh tries again.
            if (wanted && (!levelMeter_.isRunning() || levelMeter_.input() != mic.chosen) &&
                levelMeter_.start(mic.chosen)) {
                levelTimer_.start();
            } else if (!wanted && levelMeter_.isRunning()) {
                levelTimer_.stop();
                levelMeter_.stop();
                sampleLevel();
            }
        });
}

void SettingsWindowController::sampleDownload() {
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const qint64 bytes = dependencies_.downloadService->downloadedBytes();
    // A clock step back or fewer bytes than before skips the sample but still moves the baseline.
    if (now > lastSampleMs_ && bytes >= lastSampleBytes_) {
        const double rate =
            static_cast<double>(bytes - lastSampleBytes_) * 1000.0 / (now - lastSampleMs_);
        // Smoothed, so the speed and time left do not jump with every half-second sample.
        downloadRate_ = downloadRate_ > 0 ? 0.7 * downloadRate_ + 0.3 * rate : rate;
        emit downloadRateChanged();
    }
    lastSampleMs_ = now;
    lastSampleBytes_ = bytes;
}

void SettingsWindowController::startHotkeyCapture() {
    dependencies_.appState->setCapturingHotkey(true);
}

void SettingsWindowController::cancelHotkeyCapture() {
    dependencies_.appState->setCapturingHotkey(false);
}

bool SettingsWindowController::captureHotkey(int nativeScanCode) {
    auto* appState = dependencies_.appState;
    // The native code minus 8 is the evdev code looked up; a key with no stored code yields none.
    const auto code = HotkeyKeys::storedCodeFor(nativeScanCode - scanCodeOffset);
    // Refused, returning false, when no capture is waiting or the key has no stored code.
    if (!appState->isCapturingHotkey() || !code) {
        return false;
    }
    appState->setHotkeyConfig(HotkeyConfig(*code)); // stores it as well
    appState->setCapturingHotkey(false);
    if (appState->onHotkeyChanged) {
        appState->onHotkeyChanged(); // the session controller restarts the listener
    }
    return true;
}

void SettingsWindowController::setLaunchAtLogin(bool enabled) {
    const auto done = dependencies_.autostart.setEnabled(enabled, dependencies_.executable);
    // The error text is cleared on success and holds the failure otherwise; one
    // launchAtLoginChanged covers both.
    launchAtLoginError_ = done ? QString() : done.error();
    launchAtLogin_ = dependencies_.autostart.isEnabled(); // the switch shows what is on disk
    emit launchAtLoginChanged();
}

namespace {

// The card is titled "Cloud Endpoint": its messages name it so.
QString endpointProblem(const ProxyUrlError& error) {
    return QStringLiteral("This Cloud Endpoint cannot be used: %1.").arg(error.reason);
}

} // namespace

void SettingsWindowController::setVocabularyFileStatus(QString text, bool isError) {
    vocabularyFileStatus_ = std::move(text);
    vocabularyFileStatusIsError_ = isError;
    emit vocabularyFileStatusChanged();
}

void SettingsWindowController::chooseVocabularyImport() {
    openVocabularyDialog(false);
}

void SettingsWindowController::chooseVocabularyExport() {
    openVocabularyDialog(true);
}

void SettingsWindowController::openVocabularyDialog(bool forExport) {
    // A second request while one is open only brings it forward, whatever mode it was opened in.
    if (vocabularyDialog_) { // one at a time
        vocabularyDialog_->raise();
        vocabularyDialog_->activateWindow();
        return;
    }
    // Made without a parent and owned by vocabularyDialog_ until it finishes.
    vocabularyDialog_ =
        std::make_unique<QFileDialog>(nullptr, forExport ? QStringLiteral("Export Vocabulary")
                                                         : QStringLiteral("Import Vocabulary"));
    auto* dialog = vocabularyDialog_.get();
    dialog->setObjectName(QStringLiteral("vocabularyFileDialog"));
    dialog->setNameFilters({QStringLiteral("Text files (*.txt)"), QStringLiteral("All files (*)")});
    dialog->setDirectory(QDir::homePath());
    if (forExport) {
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        dialog->setDefaultSuffix(QStringLiteral("txt"));
        dialog->selectFile(QStringLiteral("vocabulary.txt"));
    } else {
        dialog->setFileMode(QFileDialog::ExistingFile);
    }
    connect(dialog, &QFileDialog::fileSelected, this, [this, forExport](const QString& path) {
        forExport ? exportVocabulary(path) : importVocabulary(path);
    });
    // Answered or dismissed: gone once control is back in the event loop.
    connect(dialog, &QDialog::finished, this,
            [this] { vocabularyDialog_.release()->deleteLater(); });
    dialog->open();
}

void SettingsWindowController::importVocabulary(const QString& path) {
    // Success shows the import's own summary; failure shows the error's description as an error.
    const auto imported = dependencies_.appState->importVocabulary(path);
    if (!imported) {
        setVocabularyFileStatus(imported.error().description(), true);
        return;
    }
    setVocabularyFileStatus(imported->summary(), false);
}

void SettingsWindowController::exportVocabulary(const QString& path) {
    const auto exported = dependencies_.appState->exportVocabulary(path);
    if (!exported) {
        setVocabularyFileStatus(exported.error().description(), true);
        return;
    }
    // The count is read after the export, from the current vocabulary. Example: one term gives
    // "Exported 1 term to “vocabulary.txt”."
    const auto count = static_cast<int>(dependencies_.appState->vocabulary().size());
    setVocabularyFileStatus(QStringLiteral("Exported %1 %2 to \u201c%3\u201d.")
                                .arg(count)
                                .arg(count == 1 ? QStringLiteral("term") : QStringLiteral("terms"),
                                     QFileInfo(path).fileName()),
                            false);
}

void SettingsWindowController::setProxyStatus(QString text, bool isError) {
    proxyStatus_ = std::move(text);
    proxyStatusIsError_ = isError;
    emit proxyStatusChanged();
}

void SettingsWindowController::loadProxyBaseUrl() {
    const auto url = ProxySettings::load();
    // An unusable stored address leaves the field showing the text carried by the error, and the
    // status says why; a usable one clears the status.
    proxyBaseUrl_ = url ? url->toString() : url.error().text;
    emit proxyChanged();
    setProxyStatus(url ? QString() : endpointProblem(url.error()), !url);
}

void SettingsWindowController::saveProxyBaseUrl(const QString& text) {
    const auto saved = ProxySettings::save(text);
    if (!saved) {
        // The stored address stays as it was, and so does the field: it keeps what was typed.
        setProxyStatus(endpointProblem(saved.error()), true);
        return;
    }
    proxyBaseUrl_ = saved->toString();
    emit proxyChanged();
    // The cloud clients are made at launch with the address they will use.
    setProxyStatus(QStringLiteral("Saved. Quillo uses it from its next start."), false);
}

void SettingsWindowController::setTokenStatus(QString text, bool isError) {
    tokenStatus_ = std::move(text);
    tokenStatusIsError_ = isError;
    emit tokenStatusChanged();
}

void SettingsWindowController::saveToken(const QString& token) {
    // Blank input is refused before any keyring call; removal goes through removeToken.
    if (token.trimmed().isEmpty()) {
        setTokenStatus(QStringLiteral("Enter a token to save it."), true);
        return;
    }
    // The status reads "Saving…" until the asynchronous save calls back.
    setTokenStatus(QStringLiteral("Saving\u2026"), false);
    ApiTokenSource::save(this, token, [this](ApiTokenSource::SaveResult result) {
        if (result) {
            setTokenStatus(QStringLiteral("Saved to your keyring."), false);
        } else {
            setTokenStatus(result.error().description(), true);
        }
    });
}

void SettingsWindowController::removeToken() {
    setTokenStatus(QStringLiteral("Removing\u2026"), false);
    // Removal is a save of an empty token.
    ApiTokenSource::save(this, QString(), [this](ApiTokenSource::SaveResult result) {
        if (result) {
            setTokenStatus(QStringLiteral("Removed from your keyring."), false);
        } else {
            setTokenStatus(result.error().description(), true);
        }
    });
}

void SettingsWindowController::continueWithCloud() {
    // The cloud choice is stored before the signal, so whatever reacts to onboardingComplete sees
    // it.
    dependencies_.appState->setCloudTranscriptionChosen(true);
    emit NotificationCenter::shared().onboardingComplete();
}

void SettingsWindowController::finishOnboarding() {
    // This also reaches this controller's onboardingEnded, which hides the onboarding here.
    emit NotificationCenter::shared().onboardingComplete();
}

} // namespace quillo::app
