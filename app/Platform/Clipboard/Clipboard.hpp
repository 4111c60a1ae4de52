#pragma once

#include <QString>

#include <array>
#include <functional>
#include <memory>
#include <optional>

namespace quillo::app {

// The text types Quillo serves on the clipboard, and reads in this order of preference.
inline constexpr std::array<const char*, 5> clipboardTextTypes{
    "text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "STRING", "TEXT"};

// The desktop's clipboard and primary selection, as the text injection and selection capture
// use them. Backends: Qt's clipboard (X11); on Wayland the data-control protocol where the
// compositor offers it, else the desktop's RemoteDesktop portal, both of which work while none of
// Quillo's windows has focus. Main thread only.
class Clipboard {
public:
    virtual ~Clipboard() = default;

    // The clipboard's plain text, or nothing when it holds none (or no text could be read).
    virtual std::optional<QString> text() = 0;
    // Makes the text the clipboard's contents: Quillo's offer, served until someone copies.
    virtual void offer(const QString& text) = 0;
    // Whether Quillo's last offer is still the clipboard's contents.
    virtual bool holdsOffer() const = 0;
    // Whether the offer waits for the desktop's permission to use the clipboard, so that it is
    // not on the clipboard yet.
    virtual bool waitsForPermission() const { return false; }
    // Runs the callback whenever an application fetches the current offer (null: stop).
    virtual void watchFetches(std::function<void()> onFetched) = 0;
    // Treats the clipboard as no longer Quillo's offer (its text stays; it is the user's now).
    virtual void forgetOffer() = 0;
    // Puts plain text on the clipboard without treating it as an offer (the user's old text).
    virtual void restore(const QString& text) = 0;

    // The primary selection (what the user has selected), or nothing.
    virtual std::optional<QString> selectionText() = 0;

    // The process's clipboard, made by makeClipboard() (Backends.hpp) at first use.
    static Clipboard& forSession();
};

} // namespace quillo::app
