#pragma once

#include "base/Expected.hpp"

#include <QString>

#include <memory>

class QObject;
class QPainterPath;
class QQuickWindow;
class QScreen;

namespace quillo::app {

class LayerShellIndicator;

// What the three on-screen indicators (capsule, band, toast) share: a view that never takes
// focus and never activates Quillo, the screen it goes on, and the solid form it takes on a
// desktop that cannot blend translucent windows.
//
// Where it shows depends on the session. On X11 (and under XWayland) the view's window is an
// override-redirect tool window: the window manager neither focuses, decorates, places nor
// lists it, and it shows on every workspace. On a Wayland compositor with a layer shell (sway
// and the other wlroots compositors, KDE Plasma, Hyprland) the view is drawn onto the
// compositor's overlay layer instead (LayerShellIndicator), since Qt can only make windows
// there that the compositor places, tiles and may focus.
class IndicatorWindow {
public:
    enum class Clicks { Handled, PassThrough };
    // Where the controller places the view: in the screen's usable area (below panels) or
    // against the screen's very top edge.
    enum class Edge { UsableArea, ScreenTop };

    // Builds the view `name` with `controller` as its `controller` property.
    static Expected<std::unique_ptr<IndicatorWindow>, QString>
    create(const QString& name, QObject* controller, Clicks clicks, Edge edge);
    ~IndicatorWindow();
    IndicatorWindow(const IndicatorWindow&) = delete;
    IndicatorWindow& operator=(const IndicatorWindow&) = delete;

    // The view's window: its properties, size and place on the screen. On a layer shell it is
    // never shown itself.
    QQuickWindow& view() const { return *view_; }
    void show();
    void hide();
    // Puts a shown window above the others again (layer surfaces are always on top).
    void raise();
    bool isVisible() const;
    void setOpacity(qreal opacity);
    qreal opacity() const;
    // True when translucent pixels will be blended (a compositor runs). Otherwise the window is
    // clipped to `shape` (window coordinates), so what lies outside it shows the desktop
    // instead of black.
    bool fitSurface(const QPainterPath& shape);
    // The layer-shell presentation, or null where the view is a window of its own.
    LayerShellIndicator* layerShell() const { return layer_.get(); }

    // Chooses how indicators show in this session; call before the application object exists.
    // Every view of the process is drawn by Qt Quick's software renderer (no GL driver is
    // loaded) unless the environment names another backend. A compositor with a layer shell
    // gets the indicators drawn there. A Wayland desktop without one (GNOME) gets Quillo's
    // windows through XWayland, unless the user chose Qt's platform: only an X11 window can be
    // kept from being placed and focused there.
    static void chooseForSession();
    // Logs what chooseForSession chose, once, in the instance that shows the indicators (a
    // `quillo --toggle` that only forwards its request says nothing of it).
    static void describeChoice();
    // The software renderer for every view, unless the environment names another backend;
    // before the application object exists (chooseForSession does it).
    static void useSoftwareRenderer();
    // Indicators go onto the compositor's layer shell in this process.
    static bool usesLayerShell();

    // The screen that holds the pointer, else the primary screen (null without any screen).
    static QScreen* targetScreen();
    // The user asked the desktop for less motion: no pulsing, spinning, fading or growing.
    static bool reduceMotion();

private:
    explicit IndicatorWindow(std::unique_ptr<QQuickWindow> view);

    std::unique_ptr<QQuickWindow> view_;
    std::unique_ptr<LayerShellIndicator> layer_; // after view_: goes first, handing back items
};

} // namespace quillo::app
