#pragma once

#include "app/Platform/Clipboard/Clipboard.hpp"
#include "app/Platform/Keys/HotkeyKeys.hpp"
#include "app/Platform/Keys/KeyEventTap.hpp"
#include "app/Platform/Paste/PasteKeystroke.hpp"

#include <functional>
#include <memory>

namespace quillo::app {

// The one place that chooses a backend for each platform concern, by what this desktop session
// offers. Each choice is logged once, when it is made.

// X11 under X; under Wayland evdev where a keyboard device is readable, else the shortcut portal
// where the desktop offers it, else evdev (whose start fails until the user has access).
// `hotkey` tells the portal backend which key to report.
std::unique_ptr<KeyEventTap> makeKeyEventTap(std::function<HotkeyKeys()> hotkey);

// XTest on X11. On Wayland the compositor's virtual keyboard, else the desktop's RemoteDesktop
// portal, else a uinput keyboard when /dev/uinput is writable.
std::unique_ptr<PasteKeystroke> makePasteKeystroke();

// On Wayland data-control where the compositor offers it, else the RemoteDesktop portal's
// clipboard; Qt's clipboard otherwise.
std::unique_ptr<Clipboard> makeClipboard();

} // namespace quillo::app
