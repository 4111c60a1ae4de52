#pragma once

#include <QString>

namespace quillo::app {

// How a window takes text from the clipboard. Terminals keep Ctrl+V for the terminal's own use
// (it sends ^V to the program), so they paste with Ctrl+Shift+V; xterm and rxvt have no
// clipboard paste key by default, so the text is typed into them. Nowhere is for a desktop
// where no text field can have the keyboard: nothing has the focus, or the desktop itself, a
// panel or a window manager's menu has it; the text then waits on the clipboard.
enum class PasteMethod { controlV, controlShiftV, typing, nowhere };

// The method for a window, by the two names of its WM_CLASS (instance and class).
PasteMethod pasteMethodForWindowClass(const QString& instance, const QString& className);

} // namespace quillo::app
