#pragma once

#include "app/Platform/Paste/PasteKeystroke.hpp"

#include <QMetaObject>

#include <functional>
#include <memory>

namespace quillo::app {

class RemoteDesktopSession;

// Ctrl+V through the desktop's RemoteDesktop portal, for compositors that offer no virtual
// keyboard (GNOME, KDE Plasma). The portal takes Linux input key codes and merges them with the
// real keyboards, so a modifier the user still holds cannot be lifted from here. Until the user
// has answered the desktop's dialog the keystroke waits; if they decline (or the desktop ends
// the session), the next way of pasting takes over, and the user is told once.
class PortalPasteKeystroke final : public PasteKeystroke {
public:
    using Fallback = std::function<std::unique_ptr<PasteKeystroke>()>;

    PortalPasteKeystroke(std::shared_ptr<RemoteDesktopSession> session, Fallback fallback);
    ~PortalPasteKeystroke() override;
    PortalPasteKeystroke(const PortalPasteKeystroke&) = delete;
    PortalPasteKeystroke& operator=(const PortalPasteKeystroke&) = delete;

    bool awaitReady(std::function<void()> onReady) override;
    std::chrono::milliseconds prepare() override;
    PasteMethod pasteMethod() override;
    Expected<void, PasteKeystrokeError> send(PasteMethod method) override;
    QString takeNotice() override;

    // Whether the portal no longer presses the keys (another backend does, or none).
    bool hasFallenBack() const { return fellBack_; }

private:
    void sessionSettled();
    void fallBack();

    std::shared_ptr<RemoteDesktopSession> session_;
    Fallback makeFallback_;
    std::unique_ptr<PasteKeystroke> fallback_;
    bool fellBack_ = false;
    QString notice_;
    std::function<void()> onReady_;
    QMetaObject::Connection watch_;
};

} // namespace quillo::app
