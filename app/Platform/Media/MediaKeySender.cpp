/*
 * Opens its own X connection on each call, checks for XTest, maps the XF86AudioPlay keysym to a
 * keycode and fakes a press and release of it.
 */
#include "app/Platform/Media/MediaKeySender.hpp"

#include <X11/XF86keysym.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <memory>

namespace quillo::app {
namespace {

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

} // namespace

bool sendPlayPauseMediaKey() {
    // The closer releases the connection on every return path.
    const std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
    if (!display) {
        return false;
    }
    int eventBase = 0;
    int errorBase = 0;
    int major = 0;
    int minor = 0;
    if (XTestQueryExtension(display.get(), &eventBase, &errorBase, &major, &minor) == False) {
        return false;
    }
    const KeyCode key = XKeysymToKeycode(display.get(), XF86XK_AudioPlay);
    if (key == 0) {
        return false;
    }
    XTestFakeKeyEvent(display.get(), key, True, CurrentTime);
    XTestFakeKeyEvent(display.get(), key, False, CurrentTime);
    // XSync pushes both fake events to the server before the connection closes.
    XSync(display.get(), False);
    return true;
}

} // namespace quillo::app
