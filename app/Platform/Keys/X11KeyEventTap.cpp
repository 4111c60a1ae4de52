#include "app/Platform/Keys/X11KeyEventTap.hpp"

#include <QSocketNotifier>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <linux/input-event-codes.h>

#include <array>
#include <utility>

namespace quillo::app {

namespace {

// X keycodes are Linux key codes shifted by 8 under every evdev-based keymap (Xorg, Xvfb,
// XWayland).
constexpr int xKeycodeOffset = 8;
constexpr int spaceKeycode = KEY_SPACE + xKeycodeOffset;

bool grabFailed = false;
int recordGrabFailure(Display*, XErrorEvent* error) {
    grabFailed = grabFailed || error->error_code == BadAccess;
    return 0;
}

unsigned int numLockMask(Display* display) {
    unsigned int mask = 0;
    XModifierKeymap* map = XGetModifierMapping(display);
    if (map == nullptr) {
        return 0;
    }
    const KeyCode numLock = XKeysymToKeycode(display, XK_Num_Lock);
    for (int modifier = 0; modifier < 8; ++modifier) {
        for (int i = 0; i < map->max_keypermod; ++i) {
            if (numLock != 0 && map->modifiermap[modifier * map->max_keypermod + i] == numLock) {
                mask |= 1U << modifier;
            }
        }
    }
    XFreeModifiermap(map);
    return mask;
}

} // namespace

X11KeyEventTap::X11KeyEventTap(QByteArray displayName) : displayName_(std::move(displayName)) {}

X11KeyEventTap::~X11KeyEventTap() {
    stop();
}

bool X11KeyEventTap::start(Handler handler) {
    if (display_ != nullptr) {
        handler_ = std::move(handler);
        return true;
    }
    Display* display = XOpenDisplay(displayName_.isEmpty() ? nullptr : displayName_.constData());
    if (display == nullptr) {
        return false;
    }
    int event = 0;
    int error = 0;
    int major = 2;
    int minor = 1; // raw events for every client, grabs or not
    if (!XQueryExtension(display, "XInputExtension", &xinputOpcode_, &event, &error) ||
        XIQueryVersion(display, &major, &minor) != Success) {
        XCloseDisplay(display);
        return false;
    }
    std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> bits{};
    XISetMask(bits.data(), XI_RawKeyPress);
    XISetMask(bits.data(), XI_RawKeyRelease);
    XIEventMask mask{XIAllDevices, static_cast<int>(bits.size()), bits.data()};
    XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
    XSync(display, False);

    display_ = display;
    handler_ = std::move(handler);
    tracker_.reset();
    notifier_ =
        std::make_unique<QSocketNotifier>(ConnectionNumber(display_), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { readEvents(); });
    return true;
}

void X11KeyEventTap::stop() {
    if (display_ == nullptr) {
        return;
    }
    notifier_.reset();
    ungrabSpace();
    XCloseDisplay(display_);
    display_ = nullptr;
    handler_ = nullptr;
    captureRequested_ = false;
    tracker_.reset();
}

void X11KeyEventTap::readEvents() {
    // Also drains what Xlib already queued during our own round trips.
    while (display_ != nullptr && XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        XGenericEventCookie* cookie = &event.xcookie;
        if (cookie->type != GenericEvent || cookie->extension != xinputOpcode_ ||
            !XGetEventData(display_, cookie)) {
            continue; // the core events of a grabbed Space: already seen as raw events
        }
        handleRawEvent(cookie);
        if (display_ != nullptr) {
            XFreeEventData(display_, cookie);
        }
    }
}

void X11KeyEventTap::handleRawEvent(void* data) {
    auto* cookie = static_cast<XGenericEventCookie*>(data);
    if (cookie->evtype != XI_RawKeyPress && cookie->evtype != XI_RawKeyRelease) {
        return;
    }
    const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
    // Every key arrives once from its physical (slave) device and once more from the master.
    if (raw->deviceid != raw->sourceid) {
        return;
    }
    using Action = ModifierTracker::Action;
    const Action action = cookie->evtype == XI_RawKeyRelease ? Action::Release
                          : (raw->flags & XIKeyRepeat) != 0  ? Action::Repeat
                                                             : Action::Press;
    const auto event = tracker_.translate(raw->sourceid, raw->detail - xKeycodeOffset, action);
    if (event && handler_) {
        // A Drop needs no action here: a Space that can be dropped arrives through our grab and
        // never reached the focused window.
        (void)handler_(*event);
    }
}

void X11KeyEventTap::setSpaceCaptured(bool captured) {
    if (display_ == nullptr || captured == captureRequested_) {
        return;
    }
    captureRequested_ = captured;
    if (captured) {
        spaceGrabbed_ = grabSpace();
    } else {
        ungrabSpace();
    }
}

bool X11KeyEventTap::grabSpace() {
    // Grab Space under exactly the modifiers now held (the hotkey), in every combination of
    // Caps Lock and Num Lock, which the server counts as modifiers too.
    XkbStateRec state{};
    XkbGetState(display_, XkbUseCoreKbd, &state);
    const unsigned int numLock = numLockMask(display_);
    const unsigned int held = state.base_mods & ~(LockMask | numLock);
    grabbedMasks_ = {held, held | LockMask, held | numLock, held | LockMask | numLock};

    grabFailed = false;
    XSync(display_, False);
    auto* previous = XSetErrorHandler(recordGrabFailure);
    for (unsigned int mask : grabbedMasks_) {
        XGrabKey(display_, spaceKeycode, mask, DefaultRootWindow(display_), False, GrabModeAsync,
                 GrabModeAsync);
    }
    XSync(display_, False);
    XSetErrorHandler(previous);
    if (grabFailed) {
        // Someone else (often the window manager) owns that combination: Space stays theirs.
        spaceGrabbed_ = true;
        ungrabSpace();
        XSync(display_, False);
        return false;
    }
    return true;
}

void X11KeyEventTap::ungrabSpace() {
    if (!spaceGrabbed_ || display_ == nullptr) {
        spaceGrabbed_ = false;
        return;
    }
    for (unsigned int mask : grabbedMasks_) {
        XUngrabKey(display_, spaceKeycode, mask, DefaultRootWindow(display_));
    }
    XFlush(display_);
    spaceGrabbed_ = false;
}

} // namespace quillo::app
