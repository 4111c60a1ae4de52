#include "app/Platform/Windows/DesktopCompositor.hpp"

#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include <X11/Xlib.h>

#include <string>

namespace quillo::app {

bool DesktopCompositor::isCompositing() {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 == nullptr || x11->display() == nullptr) {
        return true; // Wayland (and every other platform Qt runs on) composites
    }
    Display* display = x11->display();
    // Every monitor of a current desktop is an output of the one default X screen.
    const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
    const Atom selection = XInternAtom(display, name.c_str(), False);
    return XGetSelectionOwner(display, selection) != None;
}

} // namespace quillo::app
