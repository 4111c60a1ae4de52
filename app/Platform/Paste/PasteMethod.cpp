#include "app/Platform/Paste/PasteMethod.hpp"

#include <array>

namespace quillo::app {

namespace {

// The window classes of the terminal emulators that paste with Ctrl+Shift+V, lower-cased.
constexpr std::array<const char*, 24> terminalClasses{
    "gnome-terminal",
    "gnome-terminal-server",
    "org.gnome.console",
    "kgx",
    "konsole",
    "alacritty",
    "kitty",
    "foot",
    "footclient",
    "tilix",
    "xfce4-terminal",
    "terminator",
    "wezterm",
    "org.wezfurlong.wezterm",
    "st",
    "st-256color",
    "lxterminal",
    "mate-terminal",
    "qterminal",
    "terminology",
    "sakura",
    "guake",
    "tilda",
    "deepin-terminal",
};

// Terminals whose default keys paste only the primary selection (Shift+Insert) and where
// Ctrl+Shift+V means something else: the text is typed.
constexpr std::array<const char*, 5> typedClasses{"xterm", "uxterm", "urxvt", "rxvt",
                                                  "urxvt-unicode"};

bool isOneOf(const QString& name, const auto& list) {
    const QString lower = name.toLower();
    for (const char* entry : list) {
        if (lower == QLatin1String(entry)) {
            return true;
        }
    }
    return false;
}

} // namespace

PasteMethod pasteMethodForWindowClass(const QString& instance, const QString& className) {
    for (const QString& name : {className, instance}) {
        if (isOneOf(name, typedClasses)) {
            return PasteMethod::typing;
        }
        if (isOneOf(name, terminalClasses)) {
            return PasteMethod::controlShiftV;
        }
    }
    return PasteMethod::controlV;
}

} // namespace quillo::app
