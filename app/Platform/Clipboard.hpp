#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace quillo::app {

// The desktop's clipboard and primary selection, as the text injection and selection capture
// use them. Backends: Qt's clipboard (X11), the data-control protocol (Wayland compositors that
// offer it), which works while none of Quillo's windows has focus. Main thread only.
class Clipboard {
public:
    virtual ~Clipboard() = default;

    // The clipboard's plain text, or nothing when it holds none (or no text could be read).
    virtual std::optional<QString> text() = 0;
    // Makes the text the clipboard's contents: Quillo's offer, served until someone copies.
    virtual void offer(const QString& text) = 0;
    // Whether Quillo's last offer is still the clipboard's contents.
    virtual bool holdsOffer() const = 0;
    // Runs the callback whenever an application fetches the current offer (null: stop).
    virtual void watchFetches(std::function<void()> onFetched) = 0;
    // Treats the clipboard as no longer Quillo's offer (its text stays; it is the user's now).
    virtual void forgetOffer() = 0;
    // Puts plain text on the clipboard without treating it as an offer (the user's old text).
    virtual void restore(const QString& text) = 0;

    // The primary selection (what the user has selected), or nothing.
    virtual std::optional<QString> selectionText() = 0;

    // Data-control on Wayland when the compositor offers it, Qt's clipboard otherwise.
    static std::unique_ptr<Clipboard> createForSession();
    // The process's clipboard, made by createForSession() at first use.
    static Clipboard& forSession();
};

} // namespace quillo::app
