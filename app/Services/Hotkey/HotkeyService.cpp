/*
 * Turns the key events of a KeyEventTap into the hotkey callbacks with four flags: press held,
 * combination seen, locked recording, and one release to ignore. start hands the tap a function
 * that calls handle for each event. Modifier changes go to handleFlagsChanged and other key
 * presses to handleKeyDown. Every callback is posted through dispatch, so none runs inside the
 * tap's handling. stop clears the flags, so a restart begins with no key held.
 */
#include "app/Services/Hotkey/HotkeyService.hpp"

#include "app/Platform/Backends.hpp"

#include <linux/input-event-codes.h>

#include <utility>

namespace quillo::app {

namespace {
constexpr int spaceCode = KEY_SPACE;
}

// The lambda reads hotkeyConfig.keyCode at each call rather than capturing it now, so a later
// change of hotkey is the one used.
HotkeyService::HotkeyService(QObject* parent)
    : HotkeyService(
          makeKeyEventTap([this] { return HotkeyKeys::forKeyCode(hotkeyConfig.keyCode); }),
          parent) {}

HotkeyService::HotkeyService(std::unique_ptr<KeyEventTap> tap, QObject* parent)
    : QObject(parent), tap_(std::move(tap)) {
    tap_->setFailureHandler([this](const QString& why) {
        // Queued to this object's thread, so onUnavailable never runs inside the tap's own failure
        // path.
        QMetaObject::invokeMethod(
            this,
            [this, why] {
                if (onUnavailable) {
                    onUnavailable(why);
                }
            },
            Qt::QueuedConnection);
    });
}

HotkeyService::~HotkeyService() {
    stop();
}

bool HotkeyService::start() {
    return tap_->start([this](const KeyEvent& event) { return handle(event); });
}

void HotkeyService::stop() {
    tap_->stop();
    isKeyPressed_ = false;
    isLockedRecording_ = false;
    ignoreNextRelease_ = false;
}

void HotkeyService::dispatch(std::function<void()> HotkeyService::*callback) {
    // The member is read when the call runs, so a callback replaced meanwhile is the one used.
    QMetaObject::invokeMethod(
        this,
        [this, callback] {
            if (const auto& function = this->*callback) {
                function();
            }
        },
        Qt::QueuedConnection);
}

void HotkeyService::markCombination() {
    // std::exchange returns the old flag, so only the first extra key of a press posts
    // onCombination; later ones find it already set.
    if (!std::exchange(wasUsedInCombination_, true)) {
        dispatch(&HotkeyService::onCombination);
    }
}

TapVerdict HotkeyService::handle(const KeyEvent& event) {
    if (isDisabled) {
        return TapVerdict::Pass;
    }
    TapVerdict verdict = TapVerdict::Pass;
    switch (event.type) {
    case KeyEvent::Type::KeyDown:
        verdict = handleKeyDown(event);
        break;
    case KeyEvent::Type::KeyUp:
        break;
    case KeyEvent::Type::FlagsChanged:
        handleFlagsChanged(event);
        break;
    }
    // Space can only be dropped if the backend sees it first: ask for that while held.
    tap_->setSpaceCaptured(isKeyPressed_);
    return verdict;
}

TapVerdict HotkeyService::handleKeyDown(const KeyEvent& event) {
    // Clearing isKeyPressed_ here means the hotkey's release that follows finds no press and posts
    // neither onKeyUp nor onCancel.
    if (isKeyPressed_ && event.keyCode == spaceCode) {
        isLockedRecording_ = true;
        isKeyPressed_ = false;
        dispatch(&HotkeyService::onLockedStart);
        return TapVerdict::Drop;
    }
    if (isKeyPressed_) {
        markCombination();
    }
    return TapVerdict::Pass;
}

void HotkeyService::handleFlagsChanged(const KeyEvent& event) {
    const HotkeyKeys keys = HotkeyKeys::forKeyCode(hotkeyConfig.keyCode);
    const bool matches = keys.matches(event.keyCode);
    const bool down = (event.flags & keys.flag) != 0;

    // The press that ends a lock counts as held, and ignoreNextRelease_ makes its release post
    // nothing.
    if (isLockedRecording_ && matches && down) {
        isLockedRecording_ = false;
        ignoreNextRelease_ = true;
        isKeyPressed_ = true;
        dispatch(&HotkeyService::onLockedStop);
        return;
    }
    if (!matches) {
        if (isKeyPressed_) {
            markCombination();
        }
        return;
    }
    if (down) {
        // A press while any blockers flag is also set does not start a press.
        if (!isKeyPressed_ && (event.flags & keys.blockers) == 0) {
            isKeyPressed_ = true;
            wasUsedInCombination_ = false;
            dispatch(&HotkeyService::onKeyDown);
        }
        return; // a chord, or the other side's key joining: no release while any is down
    }
    if (!isKeyPressed_) {
        return;
    }
    isKeyPressed_ = false;
    if (ignoreNextRelease_) {
        ignoreNextRelease_ = false;
        wasUsedInCombination_ = false;
        return;
    }
    // For example, press then release posts onKeyUp; press, another key, then release posts
    // onCancel.
    dispatch(wasUsedInCombination_ ? &HotkeyService::onCancel : &HotkeyService::onKeyUp);
    wasUsedInCombination_ = false;
}

} // namespace quillo::app
