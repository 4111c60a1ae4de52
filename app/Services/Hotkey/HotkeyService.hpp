#pragma once

#include "app/Platform/Keys/HotkeyKeys.hpp"
#include "app/Platform/Keys/KeyEventTap.hpp"
#include "app/State/HotkeyConfig.hpp"

#include <QObject>

#include <functional>
#include <memory>

namespace quillo::app {

// Watches the whole session's keyboard for the dictation hotkey (one modifier key) and turns it
// into callbacks: pressed alone (onKeyDown), joined by another key while held (onCombination,
// once a press, as it happens), released (onKeyUp), released after being used in a combination
// (onCancel), Space pressed while held (onLockedStart, the Space is dropped where the backend
// can) and pressed again while locked (onLockedStop). Callbacks always run later on the main
// thread's event loop, never inside the key event handling.
class HotkeyService : public QObject {
    Q_OBJECT

public:
    // Uses the backend of the current session (X11 or evdev).
    explicit HotkeyService(QObject* parent = nullptr);
    explicit HotkeyService(std::unique_ptr<KeyEventTap> tap, QObject* parent = nullptr);
    ~HotkeyService() override;

    // Installs the tap; false when the keyboard cannot be watched (no permission).
    bool start();
    // Removes the tap and forgets the press state.
    void stop();

    std::function<void()> onKeyDown;
    std::function<void()> onKeyUp;
    std::function<void()> onCombination;
    std::function<void()> onCancel;
    std::function<void()> onLockedStart;
    std::function<void()> onLockedStop;
    // The keyboard watch started but gave up (the desktop declined the shortcut), with why.
    std::function<void(const QString& why)> onUnavailable;

    HotkeyConfig hotkeyConfig;
    // While true every event passes untouched (the settings window is capturing a new hotkey).
    bool isDisabled = false;

    bool isKeyPressed() const { return isKeyPressed_; }
    bool isLockedRecording() const { return isLockedRecording_; }

    // The decision for one event; public so that every rule can be exercised directly.
    TapVerdict handle(const KeyEvent& event);

private:
    TapVerdict handleKeyDown(const KeyEvent& event);
    void handleFlagsChanged(const KeyEvent& event);
    void markCombination();
    void dispatch(std::function<void()> HotkeyService::*callback);

    std::unique_ptr<KeyEventTap> tap_;
    bool isKeyPressed_ = false;
    bool wasUsedInCombination_ = false;
    bool isLockedRecording_ = false;
    bool ignoreNextRelease_ = false;
};

} // namespace quillo::app
