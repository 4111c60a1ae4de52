#pragma once

#include "app/State/HotkeyConfig.hpp"
#include "app/State/RecordingState.hpp"

#include <QColor>
#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>

#include <memory>
#include <optional>

class QAction;
class QLabel;
class QMenu;
class QWidget;

namespace quillo::app {

class AppState;
class UpdaterService;

// The tray item and its menu: a status line that follows the dictation, "Paste Last
// Transcript", "History" (the last transcripts, a click copies one; "Clear History"), "Learn
// Selection", "Settings...", "Check for Updates…" (only where an update feed
// is configured) and "Quit Quillo". A left click opens the same menu as a right click: the menu
// is Quillo's face, as a menu-bar item's is. The icon draws its own dark disc, so it reads on
// light and dark panels alike. On a desktop without a tray host the status and the main
// commands appear in a small window instead, so Quillo never runs invisibly.
class TrayController : public QObject {
    Q_OBJECT

public:
    TrayController(AppState& appState, UpdaterService& updater, QObject* parent = nullptr);
    ~TrayController() override;

    bool usesTray() const { return tray_ != nullptr; }
    QMenu* menu() const { return menu_.get(); }
    QMenu* historyMenu() const { return historyMenu_; }
    QWidget* fallbackWindow() const { return fallback_.get(); }
    QSystemTrayIcon* trayIcon() const { return tray_; }

    // A short message from Quillo: a tray notification, or a dialog where there is no tray.
    void showNotice(const QString& text);
    // While the first-run setup is open and unfinished the hotkey is not listened to yet: the
    // status line says so instead of "Ready".
    void setSetupNeeded(bool needed);

    // `hotkey`: the key that records, none when no hotkey works in this session (a dictation is
    // then started and stopped by "quillo --toggle", usually bound to a desktop shortcut).
    static QString statusText(const RecordingState& state,
                              const std::optional<HotkeyConfig>& hotkey);
    static QColor statusColor(const RecordingState& state);

signals:
    void pasteLastTranscriptRequested();
    void learnSelectionRequested();
    void settingsRequested();
    void quitRequested();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildMenu();
    void buildFallbackWindow();
    void refresh();
    void refreshHistory();
    void openMenu(QSystemTrayIcon::ActivationReason reason);

    AppState& appState_;
    UpdaterService& updater_;
    std::unique_ptr<QMenu> menu_;
    QSystemTrayIcon* tray_ = nullptr;
    std::unique_ptr<QWidget> fallback_;
    QPointer<QLabel> fallbackStatus_;
    QAction* statusAction_ = nullptr;
    QAction* pasteAction_ = nullptr;
    QAction* learnAction_ = nullptr;
    QMenu* historyMenu_ = nullptr; // owned by menu_
    QAction* updateAction_ = nullptr;
    QIcon idleIcon_;
    QIcon recordingIcon_;
    QIcon busyIcon_;
    bool setupNeeded_ = false;
};

} // namespace quillo::app
