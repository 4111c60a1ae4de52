#pragma once

#include "base/Expected.hpp"

#include <QString>

#include <memory>

class QObject;
class QPainterPath;
class QQuickWindow;
class QScreen;

namespace quillo::app {

// What the three on-screen indicators (capsule, band, toast) share: a frameless window that
// never takes focus and never activates Quillo, the screen it goes on, and the solid form it
// takes on a desktop that cannot blend translucent windows.
class IndicatorWindow {
public:
    IndicatorWindow() = delete;

    enum class Clicks { Handled, PassThrough };

    // Builds the view `name` with `controller` as its `controller` property. The window is an
    // override-redirect tool window on X11: the window manager neither focuses, decorates, places
    // nor lists it, and it shows on every workspace.
    static Expected<std::unique_ptr<QQuickWindow>, QString>
    create(const QString& name, QObject* controller, Clicks clicks);

    // The screen that holds the pointer, else the primary screen (null without any screen).
    static QScreen* targetScreen();

    // True when translucent pixels will be blended (a compositor runs). Otherwise `window` is
    // clipped to `shape` (window coordinates), so what lies outside it shows the desktop instead
    // of black.
    static bool fitSurface(QQuickWindow& window, const QPainterPath& shape);

    // The user asked the desktop for less motion: no pulsing, spinning, fading or growing.
    static bool reduceMotion();
};

} // namespace quillo::app
