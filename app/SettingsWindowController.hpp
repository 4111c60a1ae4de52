#pragma once

#include "app/Platform/Audio/MicrophoneLevelMeter.hpp"
#include "app/Platform/Session/AutostartEntry.hpp"

#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariantList>

#include <cstdint>
#include <functional>
#include <memory>

class QFileDialog;
class QQuickWindow;

namespace quillo::app {

class AppState;
class MicrophoneSources;
class ModelDownloadService;
class UpdaterService;

// The window "settings" (the QML view SettingsOrOnboardingView): the model onboarding until it
// is finished, then the settings and the vocabulary. This object is what the views bind to for
// everything AppState and the download service do not publish themselves: the model on disk,
// free space and download speed, launch at login, the microphone and key access, the hotkey
// recorder, and the cloud proxy's address and token. Main thread only.
class SettingsWindowController : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool showOnboarding READ showOnboarding NOTIFY showOnboardingChanged)
    Q_PROPERTY(bool modelInstalled READ modelInstalled NOTIFY modelChanged)
    Q_PROPERTY(qint64 modelSizeBytes READ modelSizeBytes NOTIFY modelChanged)
    Q_PROPERTY(QString modelName READ modelName CONSTANT)
    Q_PROPERTY(QString modelPrecision READ modelPrecision NOTIFY modelChanged)
    Q_PROPERTY(qint64 freeSpaceBytes READ freeSpaceBytes NOTIFY freeSpaceChanged)
    Q_PROPERTY(double downloadRate READ downloadRate NOTIFY downloadRateChanged)
    Q_PROPERTY(double secondsLeft READ secondsLeft NOTIFY downloadRateChanged)
    Q_PROPERTY(bool launchAtLogin READ launchAtLogin NOTIFY launchAtLoginChanged)
    Q_PROPERTY(QString launchAtLoginError READ launchAtLoginError NOTIFY launchAtLoginChanged)
    Q_PROPERTY(QString microphoneStatus READ microphoneStatus NOTIFY permissionsChanged)
    Q_PROPERTY(QString microphoneName READ microphoneName NOTIFY permissionsChanged)
    Q_PROPERTY(double microphoneLevel READ microphoneLevel NOTIFY microphoneLevelChanged)
    // The microphone menu: {name, label} entries, "Default microphone" (name "") first.
    Q_PROPERTY(
        QVariantList microphoneChoices READ microphoneChoices NOTIFY microphoneChoicesChanged)
    Q_PROPERTY(bool keyAccessGranted READ keyAccessGranted NOTIFY permissionsChanged)
    Q_PROPERTY(bool keyAccessUsesEvdev READ keyAccessUsesEvdev NOTIFY permissionsChanged)
    Q_PROPERTY(QString keyAccessFixCommand READ keyAccessFixCommand NOTIFY permissionsChanged)
    Q_PROPERTY(QString keyAccessAdvice READ keyAccessAdvice NOTIFY permissionsChanged)
    Q_PROPERTY(QString proxyBaseUrl READ proxyBaseUrl NOTIFY proxyChanged)
    Q_PROPERTY(QString proxyStatus READ proxyStatus NOTIFY proxyStatusChanged)
    Q_PROPERTY(bool proxyStatusIsError READ proxyStatusIsError NOTIFY proxyStatusChanged)
    Q_PROPERTY(QString tokenStatus READ tokenStatus NOTIFY tokenStatusChanged)
    Q_PROPERTY(bool tokenStatusIsError READ tokenStatusIsError NOTIFY tokenStatusChanged)
    Q_PROPERTY(QString version READ version CONSTANT)
    Q_PROPERTY(int hotkeyCode READ hotkeyCode NOTIFY hotkeyChanged)
    Q_PROPERTY(QString hotkeyKeyName READ hotkeyKeyName NOTIFY hotkeyChanged)
    Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY canCheckForUpdatesChanged)
    // What the last vocabulary import or export did, or why it failed.
    Q_PROPERTY(
        QString vocabularyFileStatus READ vocabularyFileStatus NOTIFY vocabularyFileStatusChanged)
    Q_PROPERTY(bool vocabularyFileStatusIsError READ vocabularyFileStatusIsError NOTIFY
                   vocabularyFileStatusChanged)

public:
    struct Dependencies {
        AppState* appState = nullptr;
        ModelDownloadService* downloadService = nullptr;
        UpdaterService* updater = nullptr;
        QString modelFolder;                     // ModelPaths::parakeetV3
        std::function<std::int64_t()> freeSpace; // ModelPaths::availableDiskSpace
        AutostartEntry autostart;
        QString executable;                       // what the autostart entry starts
        MicrophoneSources* microphones = nullptr; // none: only the default microphone is offered
        static Dependencies application();
    };

    explicit SettingsWindowController(Dependencies dependencies, QObject* parent = nullptr);
    ~SettingsWindowController() override;

    // Builds the window when it is not up; each show decides afresh between onboarding and
    // settings. A closed window is destroyed soon after (back to the event loop), so Settings
    // costs no memory while nobody looks at it.
    void show();
    // The window while it is shown (and until it is destroyed after closing), else null.
    QQuickWindow* window() const { return window_.get(); }
    // Why the window could not be built, when it could not.
    const QString& viewError() const { return viewError_; }

    bool showOnboarding() const { return showOnboarding_; }
    bool modelInstalled() const { return modelInstalled_; }
    qint64 modelSizeBytes() const { return modelSizeBytes_; }
    QString modelName() const;
    // "int8", "bf16" or "fp32": what the installed set computes in; empty without a set.
    QString modelPrecision() const { return modelPrecision_; }
    qint64 freeSpaceBytes() const { return freeSpaceBytes_; }
    double downloadRate() const { return downloadRate_; }
    double secondsLeft() const;
    bool launchAtLogin() const { return launchAtLogin_; }
    QString launchAtLoginError() const { return launchAtLoginError_; }
    QString microphoneStatus() const { return microphoneStatus_; }
    QString microphoneName() const { return microphoneName_; }
    double microphoneLevel() const { return microphoneLevel_; }
    QVariantList microphoneChoices() const;
    bool keyAccessGranted() const { return keyAccessGranted_; }
    bool keyAccessUsesEvdev() const { return keyAccessUsesEvdev_; }
    QString keyAccessFixCommand() const { return keyAccessFixCommand_; }
    // How to get the hotkey without access, with the exact command for this desktop; empty
    // while Quillo can see the keys.
    QString keyAccessAdvice() const { return keyAccessAdvice_; }
    QString proxyBaseUrl() const { return proxyBaseUrl_; }
    QString proxyStatus() const { return proxyStatus_; }
    bool proxyStatusIsError() const { return proxyStatusIsError_; }
    QString tokenStatus() const { return tokenStatus_; }
    bool tokenStatusIsError() const { return tokenStatusIsError_; }
    QString version() const;
    int hotkeyCode() const;
    // The hotkey by its Linux name ("left alt"): the views show it rather than the symbols of
    // the keyboards the stored codes come from.
    QString hotkeyKeyName() const;
    bool canCheckForUpdates() const;
    QString vocabularyFileStatus() const { return vocabularyFileStatus_; }
    bool vocabularyFileStatusIsError() const { return vocabularyFileStatusIsError_; }

    // The vocabulary card's Import and Export: a file dialog (the desktop's own, through its
    // portal, where Qt has one) chooses the list, then importVocabulary / exportVocabulary run.
    Q_INVOKABLE void chooseVocabularyImport();
    Q_INVOKABLE void chooseVocabularyExport();
    Q_INVOKABLE void importVocabulary(const QString& path);
    Q_INVOKABLE void exportVocabulary(const QString& path);

    // The hotkey recorder: a click on the key cap starts it, Escape or a closed window ends it,
    // and the first modifier key pressed (a Linux key event's native scan code, X11 and Wayland
    // alike: the evdev code plus 8) becomes the hotkey. Other keys are refused (false).
    Q_INVOKABLE void startHotkeyCapture();
    Q_INVOKABLE void cancelHotkeyCapture();
    Q_INVOKABLE bool captureHotkey(int nativeScanCode);

    Q_INVOKABLE void setLaunchAtLogin(bool enabled);
    Q_INVOKABLE void saveProxyBaseUrl(const QString& text);
    Q_INVOKABLE void saveToken(const QString& token);
    Q_INVOKABLE void removeToken();
    // The onboarding's two ways out.
    Q_INVOKABLE void continueWithCloud();
    Q_INVOKABLE void finishOnboarding();
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void checkForUpdates();

signals:
    void showOnboardingChanged();
    void modelChanged();
    void freeSpaceChanged();
    void downloadRateChanged();
    void launchAtLoginChanged();
    void permissionsChanged();
    void microphoneLevelChanged();
    void microphoneChoicesChanged();
    // The stored address changed; a refused one leaves it (and what the field shows) alone.
    void proxyChanged();
    void proxyStatusChanged();
    void tokenStatusChanged();
    void hotkeyChanged();
    void canCheckForUpdatesChanged();
    void vocabularyFileStatusChanged();

private:
    void build();
    void onboardingEnded();
    void refreshModel();
    void refreshPermissions();
    void refreshLaunchAtLogin();
    void loadProxyBaseUrl();
    void sampleDownload();
    void setProxyStatus(QString text, bool isError);
    void setTokenStatus(QString text, bool isError);
    void windowVisibilityChanged(bool visible);
    void releaseWindow();
    void sampleLevel();
    void setVocabularyFileStatus(QString text, bool isError);
    void openVocabularyDialog(bool forExport);

    Dependencies dependencies_;
    std::unique_ptr<QQuickWindow> window_;
    QString viewError_;
    QTimer refreshTimer_;
    bool onboardingDismissed_ = false;
    bool showOnboarding_ = false;
    bool modelInstalled_ = false;
    qint64 modelSizeBytes_ = 0;
    QString modelPrecision_;
    qint64 freeSpaceBytes_ = 0;
    bool launchAtLogin_ = false;
    QString launchAtLoginError_;
    QString microphoneStatus_ = QStringLiteral("unknown");
    QString microphoneName_;
    // The live level runs only while the window is shown: the microphone is not opened otherwise.
    MicrophoneLevelMeter levelMeter_;
    QTimer levelTimer_;
    double microphoneLevel_ = 0;
    bool permissionCheckRunning_ = false;
    bool keyAccessGranted_ = false;
    bool keyAccessUsesEvdev_ = false;
    QString keyAccessFixCommand_;
    QString keyAccessAdvice_;
    QString proxyBaseUrl_;
    QString proxyStatus_;
    bool proxyStatusIsError_ = false;
    QString tokenStatus_;
    bool tokenStatusIsError_ = false;
    QString vocabularyFileStatus_;
    bool vocabularyFileStatusIsError_ = false;
    std::unique_ptr<QFileDialog> vocabularyDialog_; // while choosing a list file
    // Download speed: a smoothed rate from the byte counts the download service publishes.
    QTimer rateTimer_;
    double downloadRate_ = 0;
    qint64 lastSampleBytes_ = 0;
    qint64 lastSampleMs_ = 0;
};

} // namespace quillo::app
