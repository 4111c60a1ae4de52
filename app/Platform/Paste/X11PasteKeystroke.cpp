#include "app/Platform/Paste/X11PasteKeystroke.hpp"

#include "app/Platform/Paste/X11TestKeyboard.hpp"

#include <QList>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <thread>
#include <utility>
#include <vector>

namespace quillo::app {

X11PasteKeystroke::X11PasteKeystroke(QByteArray displayName)
    : displayName_(std::move(displayName)) {}

X11PasteKeystroke::~X11PasteKeystroke() {
    if (display_ != nullptr) {
        XCloseDisplay(display_);
    }
}

Expected<void, PasteKeystrokeError> X11PasteKeystroke::connect() {
    if (display_ != nullptr) {
        return {};
    }
    auto opened = X11TestKeyboard::open(displayName_);
    if (!opened) {
        return Unexpected{PasteKeystrokeError{opened.error()}};
    }
    display_ = *opened;
    return {};
}

namespace {

// The window the keys go to: the focus window, or under focus-follows-pointer the top-level
// window under the pointer. None when nothing can take keys (no focus, or only the root).
Window focusedWindow(Display* display) {
    Window window = None;
    int revert = 0;
    XGetInputFocus(display, &window, &revert);
    if (window == PointerRoot) {
        Window root = None;
        int x = 0;
        int y = 0;
        int windowX = 0;
        int windowY = 0;
        unsigned int mask = 0;
        window = None;
        XQueryPointer(display, DefaultRootWindow(display), &root, &window, &x, &y, &windowX,
                      &windowY, &mask);
    }
    return window == DefaultRootWindow(display) ? None : window;
}

// A window property of 32-bit items (atoms, windows), read whole; empty when it is not set.
std::vector<unsigned long> longProperty(Display* display, Window window, const char* name,
                                        Atom type) {
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    const Atom property = XInternAtom(display, name, False);
    std::vector<unsigned long> items;
    if (XGetWindowProperty(display, window, property, 0, 64, False, type, &actualType, &format,
                           &count, &remaining, &data) == Success &&
        data != nullptr && format == 32) {
        const auto* values = reinterpret_cast<const unsigned long*>(data);
        items.assign(values, values + count);
    }
    if (data != nullptr) {
        XFree(data);
    }
    return items;
}

// A window manager that keeps _NET_ACTIVE_WINDOW says None there when the desktop itself was
// clicked, while the keyboard focus sits on a hidden window of its own.
bool windowManagerSaysNoneIsActive(Display* display) {
    const auto active =
        longProperty(display, DefaultRootWindow(display), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    return active.size() == 1 && active[0] == None;
}

// The desktop, a panel, a menu or a notification: windows that have no text field to paste in.
bool takesNoText(Display* display, Window window) {
    static constexpr const char* noTextTypes[] = {
        "_NET_WM_WINDOW_TYPE_DESKTOP",      "_NET_WM_WINDOW_TYPE_DOCK",
        "_NET_WM_WINDOW_TYPE_MENU",         "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
        "_NET_WM_WINDOW_TYPE_POPUP_MENU",   "_NET_WM_WINDOW_TYPE_TOOLTIP",
        "_NET_WM_WINDOW_TYPE_NOTIFICATION", "_NET_WM_WINDOW_TYPE_SPLASH"};
    const auto types = longProperty(display, window, "_NET_WM_WINDOW_TYPE", XA_ATOM);
    return std::any_of(types.begin(), types.end(), [display](unsigned long type) {
        return std::any_of(std::begin(noTextTypes), std::end(noTextTypes), [&](const char* name) {
            return XInternAtom(display, name, True) == type;
        });
    });
}

// A window manager's menu (and any other popup that holds the keyboard) grabs it: the keys
// go to the grab, not to the focused window. Taking the keyboard for an instant tells.
bool keyboardHeldByAnother(Display* display) {
    const int grabbed = XGrabKeyboard(display, DefaultRootWindow(display), False, GrabModeAsync,
                                      GrabModeAsync, CurrentTime);
    if (grabbed == GrabSuccess) {
        XUngrabKeyboard(display, CurrentTime);
        XSync(display, False);
    }
    return grabbed == AlreadyGrabbed || grabbed == GrabFrozen;
}

// The top-level window of the focus: the first one up the tree that carries WM_CLASS, which
// the focus window is often a child of. None when none does.
Window clientWindow(Display* display, Window window, XClassHint& hint) {
    while (window != None && window != DefaultRootWindow(display)) {
        if (XGetClassHint(display, window, &hint) != 0) {
            return window;
        }
        Window root = None;
        Window parent = None;
        Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(display, window, &root, &parent, &children, &count) == 0) {
            return None;
        }
        if (children != nullptr) {
            XFree(children);
        }
        window = parent == root ? None : parent;
    }
    return None;
}

} // namespace

PasteMethod X11PasteKeystroke::pasteMethod() {
    if (!connect()) {
        return PasteMethod::controlV;
    }
    const Window focus = focusedWindow(display_);
    if (focus == None || windowManagerSaysNoneIsActive(display_) ||
        keyboardHeldByAnother(display_)) {
        return PasteMethod::nowhere;
    }
    XClassHint hint{};
    const Window client = clientWindow(display_, focus, hint);
    if (client == None) {
        return PasteMethod::controlV;
    }
    const QString instance = QString::fromLocal8Bit(hint.res_name ? hint.res_name : "");
    const QString className = QString::fromLocal8Bit(hint.res_class ? hint.res_class : "");
    XFree(hint.res_name);
    XFree(hint.res_class);
    if (takesNoText(display_, client)) {
        return PasteMethod::nowhere;
    }
    return pasteMethodForWindowClass(instance, className);
}

Expected<void, PasteKeystrokeError> X11PasteKeystroke::send(PasteMethod method) {
    if (auto connected = connect(); !connected) {
        return connected;
    }
    const KeyCode control = XKeysymToKeycode(display_, XK_Control_L);
    const KeyCode shift = XKeysymToKeycode(display_, XK_Shift_L);
    const KeyCode v = XKeysymToKeycode(display_, XK_v);
    if (control == 0 || v == 0 || shift == 0) {
        return Unexpected{
            PasteKeystrokeError{QStringLiteral("The keyboard map has no Control, Shift or V key")}};
    }
    // Release whatever modifier is down except Control (Shift, Alt, Super, AltGr...).
    X11TestKeyboard::releaseHeldModifiers(display_, true);
    XTestFakeKeyEvent(display_, control, True, CurrentTime);
    tap(v, method == PasteMethod::controlShiftV);
    XTestFakeKeyEvent(display_, control, False, CurrentTime);
    XSync(display_, False);
    return {};
}

namespace {

// The keysym that types a character: Latin-1 keysyms equal their code points, every other
// character has the Unicode keysym 0x01000000 + code point. Typing goes to terminals, where
// Return would run a half-dictated command and Tab would complete one: line breaks and tabs are
// typed as spaces.
KeySym keysymFor(char32_t character) {
    if (character == U'\n' || character == U'\r' || character == U'\t') {
        return XK_space;
    }
    if ((character >= 0x20 && character < 0x7f) || (character >= 0xa0 && character <= 0xff)) {
        return character;
    }
    return 0x01000000 | character;
}

// A key code with no symbols on it, which typing may borrow for characters the keyboard map
// lacks; 0 when every key code is taken.
KeyCode spareKeycode(Display* display) {
    int lowest = 0;
    int highest = 0;
    XDisplayKeycodes(display, &lowest, &highest);
    int perCode = 0;
    KeySym* map =
        XGetKeyboardMapping(display, static_cast<KeyCode>(lowest), highest - lowest + 1, &perCode);
    if (map == nullptr) {
        return 0;
    }
    KeyCode spare = 0;
    for (int code = highest; code >= lowest && spare == 0; --code) {
        const KeySym* symbols = map + static_cast<std::ptrdiff_t>(code - lowest) * perCode;
        if (std::all_of(symbols, symbols + perCode, [](KeySym s) { return s == NoSymbol; })) {
            spare = static_cast<KeyCode>(code);
        }
    }
    XFree(map);
    return spare;
}

} // namespace

void X11PasteKeystroke::tap(unsigned char key, bool withShift) {
    const KeyCode shift = XKeysymToKeycode(display_, XK_Shift_L);
    if (withShift) {
        XTestFakeKeyEvent(display_, shift, True, CurrentTime);
    }
    XTestFakeKeyEvent(display_, key, True, CurrentTime);
    XTestFakeKeyEvent(display_, key, False, CurrentTime);
    if (withShift) {
        XTestFakeKeyEvent(display_, shift, False, CurrentTime);
    }
}

void X11PasteKeystroke::typeCharacter(unsigned long keysym, unsigned char spare) {
    KeyCode key = XKeysymToKeycode(display_, keysym);
    bool shifted = false;
    if (key != 0) {
        // Typed plain or with Shift when on the key's first two levels; else borrowed below.
        if (XkbKeycodeToKeysym(display_, key, 0, 0) == keysym) {
            shifted = false;
        } else if (XkbKeycodeToKeysym(display_, key, 0, 1) == keysym) {
            shifted = true;
        } else {
            key = 0;
        }
    }
    if (key == 0) {
        if (spare == 0) {
            return; // nowhere to put it: skipped rather than typed wrong
        }
        KeySym symbols[2] = {keysym, keysym};
        XChangeKeyboardMapping(display_, spare, 2, symbols, 1);
        XSync(display_, False);
        key = spare;
    }
    tap(key, shifted);
    if (key == spare) {
        // The target looks the key up when it reads the event: give it time to do so before
        // the same key code carries the next borrowed symbol.
        XSync(display_, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

Expected<void, PasteKeystrokeError> X11PasteKeystroke::type(const QString& text) {
    if (auto connected = connect(); !connected) {
        return connected;
    }
    X11TestKeyboard::releaseHeldModifiers(display_, false);
    const KeyCode spare = spareKeycode(display_);
    for (const uint character : text.toUcs4()) {
        typeCharacter(keysymFor(static_cast<char32_t>(character)), spare);
    }
    if (spare != 0) {
        KeySym none[2] = {NoSymbol, NoSymbol};
        XChangeKeyboardMapping(display_, spare, 2, none, 1);
    }
    XSync(display_, False);
    return {};
}

} // namespace quillo::app
