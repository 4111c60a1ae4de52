#pragma once

#include <QString>

namespace quillo::app {

// How a window takes text from the clipboard. Terminals keep Ctrl+V for the terminal's own use
// (it sends ^V to the program), so they paste with Ctrl+Shift+V; xterm and rxvt have no
// clipboard paste key by default, so the text is typed into them.
enum class PasteMethod { controlV, controlShiftV, typing };

// The method for a window, by the two names of its WM_CLASS (instance and class).
PasteMethod pasteMethodForWindowClass(const QString& instance, const QString& className);

} // namespace quillo::app
