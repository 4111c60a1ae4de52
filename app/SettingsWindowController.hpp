#pragma once

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QWidget;

namespace quillo::app {

class AppState;

// The window "settings": the dictation switches, the hotkey, the proxy token, and — while the
// on-device model is missing — how to get it or go on with cloud transcription. Built on first
// show, kept afterwards.
class SettingsWindowController : public QObject {
    Q_OBJECT

public:
    SettingsWindowController(AppState& appState, std::function<bool()> modelInstalled,
                             QObject* parent = nullptr);
    ~SettingsWindowController() override;

    void show();
    QWidget* window() const { return window_.get(); }

signals:
    // The user chose to go on without the on-device model (onboarding is over).
    void onboardingCompleted();

private:
    void build();
    void refreshModelNotice();
    void saveToken();

    AppState& appState_;
    std::function<bool()> modelInstalled_;
    std::unique_ptr<QWidget> window_;
    QPointer<QWidget> modelNotice_;
    QPointer<QComboBox> hotkey_;
    QPointer<QLineEdit> token_;
    QPointer<QLabel> tokenStatus_;
};

} // namespace quillo::app
