/*
 * Presses the paste shortcut as Linux key codes through a shared RemoteDesktop session. Each
 * session state change runs sessionSettled, which may hand the work to a fallback backend through
 * fallBack and then releases a caller waiting in awaitReady. After the switch, prepare,
 * pasteMethod and send go to the fallback, or send fails with the session's failure when no
 * fallback was made. The notice written at the switch is handed out once by takeNotice.
 */
#include "app/Platform/Paste/PortalPasteKeystroke.hpp"

#include "app/Platform/Portals/RemoteDesktopSession.hpp"

#include <QtDebug>

#include <linux/input-event-codes.h>

#include <array>

namespace quillo::app {

namespace {

using KeyStroke = RemoteDesktopSession::KeyStroke;

constexpr std::chrono::milliseconds clipboardHeadStart{50};

// Press order is Ctrl down, V down, V up, Ctrl up; the Shift variant nests Shift inside Ctrl, six
// strokes in all.
constexpr std::array controlV{KeyStroke{KEY_LEFTCTRL, true}, KeyStroke{KEY_V, true},
                              KeyStroke{KEY_V, false}, KeyStroke{KEY_LEFTCTRL, false}};
constexpr std::array controlShiftV{KeyStroke{KEY_LEFTCTRL, true},   KeyStroke{KEY_LEFTSHIFT, true},
                                   KeyStroke{KEY_V, true},          KeyStroke{KEY_V, false},
                                   KeyStroke{KEY_LEFTSHIFT, false}, KeyStroke{KEY_LEFTCTRL, false}};

} // namespace

PortalPasteKeystroke::PortalPasteKeystroke(std::shared_ptr<RemoteDesktopSession> session,
                                           Fallback fallback)
    : session_(std::move(session)), makeFallback_(std::move(fallback)) {
    // Connected before start() so that a state change emitted during start is not missed; with the
    // session as context, the connection ends if the session is destroyed first.
    watch_ = QObject::connect(session_.get(), &RemoteDesktopSession::stateChanged, session_.get(),
                              [this] { sessionSettled(); });
    session_->start();
    if (session_->state() != RemoteDesktopSession::State::Starting) {
        sessionSettled(); // answered before (the clipboard started the session), or no bus
    }
}

// The session is shared and may outlive this object, so the lambda that holds this must be cut off
// here.
PortalPasteKeystroke::~PortalPasteKeystroke() {
    QObject::disconnect(watch_);
}

bool PortalPasteKeystroke::awaitReady(std::function<void()> onReady) {
    if (fellBack_ || session_->state() != RemoteDesktopSession::State::Starting) {
        return true;
    }
    // Only one waiting callback is kept: a later call replaces an earlier one, and sessionSettled
    // runs it.
    onReady_ = std::move(onReady);
    return false;
}

std::chrono::milliseconds PortalPasteKeystroke::prepare() {
    // The new clipboard contents travel through the portal too: let them reach the compositor
    // first (they may have been waiting on the same answer as this keystroke).
    return fallback_ ? fallback_->prepare() : clipboardHeadStart;
}

PasteMethod PortalPasteKeystroke::pasteMethod() {
    return fallback_ ? fallback_->pasteMethod() : PasteMethod::controlV;
}

Expected<void, PasteKeystrokeError> PortalPasteKeystroke::send(PasteMethod method) {
    if (fellBack_) {
        if (!fallback_) {
            return Unexpected{PasteKeystrokeError{session_->failure()}};
        }
        return fallback_->send(method);
    }
    // Every method except controlShiftV, including nowhere and typing, presses plain Ctrl+V.
    const std::span<const KeyStroke> strokes = method == PasteMethod::controlShiftV
                                                   ? std::span<const KeyStroke>(controlShiftV)
                                                   : std::span<const KeyStroke>(controlV);
    if (auto pressed = session_->pressKeys(strokes); !pressed) {
        return Unexpected{PasteKeystrokeError{pressed.error()}};
    }
    return {};
}

QString PortalPasteKeystroke::takeNotice() {
    return std::exchange(notice_, QString());
}

// Runs on every state change, and fellBack_ keeps fallBack to a single run; onReady_ is cleared
// before it is called, so each stored callback runs at most once.
void PortalPasteKeystroke::sessionSettled() {
    if (!fellBack_ && !session_->keyboardGranted()) {
        fallBack();
    }
    if (const auto ready = std::exchange(onReady_, nullptr)) {
        ready();
    }
}

void PortalPasteKeystroke::fallBack() {
    fellBack_ = true;
    const QString why = session_->state() == RemoteDesktopSession::State::Started
                            ? QStringLiteral("the desktop did not grant keyboard control")
                            : session_->failure();
    // An empty factory, or one that returns null, leaves send failing with the session's failure
    // text and a notice asking the user to press Ctrl+V.
    fallback_ = makeFallback_ ? makeFallback_() : nullptr;
    if (fallback_) {
        notice_ = QStringLiteral("Quillo cannot press Ctrl+V through the desktop: %1. It pastes "
                                 "another way.")
                      .arg(why);
    } else {
        notice_ = QStringLiteral("Quillo cannot press Ctrl+V here: %1. Text copied — press Ctrl+V")
                      .arg(why);
    }
    qWarning().noquote() << notice_; // it names Quillo itself
}

} // namespace quillo::app
