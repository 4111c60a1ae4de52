#pragma once

#include "app/Models/HotkeyConfig.hpp"
#include "app/Models/RecordingState.hpp"

#include <QColor>
#include <QIcon>
#include <QObject>
#include <QPointer>

#include <memory>

class QAction;
class QLabel;
class QMenu;
class QSystemTrayIcon;
class QWidget;

namespace quillo::app {

class AppState;
class UpdaterService;

// The tray item and its menu: a status line that follows the dictation, "Settings...",
// "Check for Updates…" and "Quit Quillo". On a desktop without a tray host the same status and
// commands appear in a small window instead, so Quillo never runs invisibly.
class TrayController : public QObject {
    Q_OBJECT

public:
    TrayController(AppState& appState, UpdaterService& updater, QObject* parent = nullptr);
    ~TrayController() override;

    bool usesTray() const { return tray_ != nullptr; }
    QMenu* menu() const { return menu_.get(); }
    QWidget* fallbackWindow() const { return fallback_.get(); }

    static QString statusText(const RecordingState& state, const HotkeyConfig& hotkey);
    static QColor statusColor(const RecordingState& state);

signals:
    void settingsRequested();
    void quitRequested();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildMenu();
    void buildFallbackWindow();
    void refresh();
    void showUpdateResult(const QString& text);

    AppState& appState_;
    UpdaterService& updater_;
    std::unique_ptr<QMenu> menu_;
    QSystemTrayIcon* tray_ = nullptr;
    std::unique_ptr<QWidget> fallback_;
    QPointer<QLabel> fallbackStatus_;
    QAction* statusAction_ = nullptr;
    QAction* updateAction_ = nullptr;
    QIcon idleIcon_;
    QIcon recordingIcon_;
    QIcon busyIcon_;
};

} // namespace quillo::app
