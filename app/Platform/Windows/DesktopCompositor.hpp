#pragma once

namespace quillo::app {

// Whether the desktop blends translucent windows. Without a compositing manager an X11 window's
// transparent pixels come out black, so the indicators switch to an opaque, shaped form.
class DesktopCompositor {
public:
    DesktopCompositor() = delete;

    // X11: a compositing manager owns the screen's _NET_WM_CM_S<n> selection. Wayland always
    // composites. Asked again at every show, so starting or stopping a compositor takes effect
    // with the next indicator.
    static bool isCompositing();
};

} // namespace quillo::app
