#include "app/Platform/Paste/VirtualKeyboardPasteKeystroke.hpp"

#include "app/Platform/Wayland/SwayIpc.hpp"
#include "app/Platform/Wayland/WaylandConnection.hpp"

#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <unistd.h>
#include <virtual-keyboard-unstable-v1-client.h>
#include <wayland-client.h>

#include <chrono>
#include <cstring>
#include <string_view>

namespace quillo::app {

namespace {

// A complete keymap with the keys the paste needs, Ctrl+V or Ctrl+Shift+V for terminals (XKB
// keycodes are evdev codes + 8).
constexpr std::string_view pasteKeymap = R"(xkb_keymap {
  xkb_keycodes "quillo" {
    minimum = 8;
    maximum = 255;
    <LCTL> = 37;
    <LFSH> = 50;
    <AB04> = 55;
  };
  xkb_types "quillo" {
    type "ONE_LEVEL" {
      modifiers = none;
      level_name[Level1] = "Any";
    };
  };
  xkb_compatibility "quillo" {
    interpret Control_L {
      action = SetMods(modifiers = Control);
    };
    interpret Shift_L {
      action = SetMods(modifiers = Shift);
    };
  };
  xkb_symbols "quillo" {
    key <LCTL> { [ Control_L ] };
    key <LFSH> { [ Shift_L ] };
    key <AB04> { [ v ] };
    modifier_map Control { <LCTL> };
    modifier_map Shift { <LFSH> };
  };
};
)";

// Shift and Control are the first and third of XKB's real modifiers.
constexpr std::uint32_t shiftMask = 1U << 0;
constexpr std::uint32_t controlMask = 1U << 2;

// The compositor needs a moment to pass the new keymap to the focused application.
constexpr std::chrono::milliseconds keymapTime{50};

std::uint32_t nowMs() {
    using namespace std::chrono;
    return static_cast<std::uint32_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

} // namespace

std::unique_ptr<VirtualKeyboardPasteKeystroke>
VirtualKeyboardPasteKeystroke::create(std::shared_ptr<WaylandConnection> wayland) {
    if (!wayland) {
        return nullptr;
    }
    auto* manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
        wayland->bind(zwp_virtual_keyboard_manager_v1_interface, 1));
    wl_seat* seat = wayland->seat();
    if (manager == nullptr || seat == nullptr) {
        if (manager != nullptr) {
            wl_proxy_destroy(reinterpret_cast<wl_proxy*>(manager));
        }
        return nullptr;
    }
    zwp_virtual_keyboard_v1* keyboard =
        zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager, seat);
    // The manager has no destructor request; the keyboard lives on without it.
    wl_proxy_destroy(reinterpret_cast<wl_proxy*>(manager));
    return std::unique_ptr<VirtualKeyboardPasteKeystroke>{
        new VirtualKeyboardPasteKeystroke(std::move(wayland), keyboard)};
}

VirtualKeyboardPasteKeystroke::VirtualKeyboardPasteKeystroke(
    std::shared_ptr<WaylandConnection> wayland, zwp_virtual_keyboard_v1* keyboard)
    : wayland_(std::move(wayland)), keyboard_(keyboard) {}

VirtualKeyboardPasteKeystroke::~VirtualKeyboardPasteKeystroke() {
    zwp_virtual_keyboard_v1_destroy(keyboard_);
    (void)wayland_->flush();
}

std::chrono::milliseconds VirtualKeyboardPasteKeystroke::prepare() {
    if (keymapSent_) {
        return std::chrono::milliseconds{0};
    }
    // The compositor maps the keymap from a file; a sealed memory file is the usual carrier.
    const int fd = ::memfd_create("quillo-keymap", MFD_CLOEXEC);
    if (fd < 0) {
        return std::chrono::milliseconds{0}; // send() reports the missing keymap
    }
    const std::size_t size = pasteKeymap.size() + 1; // with its terminating NUL
    if (::write(fd, pasteKeymap.data(), pasteKeymap.size()) ==
            static_cast<ssize_t>(pasteKeymap.size()) &&
        ::write(fd, "", 1) == 1) {
        zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                       static_cast<std::uint32_t>(size));
        keymapSent_ = wayland_->flush();
    }
    ::close(fd);
    return keymapTime;
}

PasteMethod VirtualKeyboardPasteKeystroke::pasteMethod() {
    const auto focus = SwayIpc::focused();
    if (!focus) {
        return PasteMethod::controlV;
    }
    if (!focus->window) {
        return PasteMethod::nowhere;
    }
    const PasteMethod method = pasteMethodForWindowClass(focus->instance, focus->className);
    // This keyboard cannot type text (its keymap holds Ctrl, Shift and V alone): xterm gets
    // Ctrl+V, and what it does not fetch stays on the clipboard.
    return method == PasteMethod::typing ? PasteMethod::controlV : method;
}

Expected<void, PasteKeystrokeError> VirtualKeyboardPasteKeystroke::send(PasteMethod method) {
    if (!keymapSent_) {
        (void)prepare();
    }
    if (!keymapSent_) {
        return Unexpected{
            PasteKeystrokeError{QStringLiteral("could not give the virtual keyboard its keymap")}};
    }
    const bool shift = method == PasteMethod::controlShiftV;
    const std::uint32_t time = nowMs();
    zwp_virtual_keyboard_v1_key(keyboard_, time, KEY_LEFTCTRL, WL_KEYBOARD_KEY_STATE_PRESSED);
    if (shift) {
        zwp_virtual_keyboard_v1_key(keyboard_, time, KEY_LEFTSHIFT, WL_KEYBOARD_KEY_STATE_PRESSED);
    }
    zwp_virtual_keyboard_v1_modifiers(keyboard_, controlMask | (shift ? shiftMask : 0), 0, 0, 0);
    zwp_virtual_keyboard_v1_key(keyboard_, time, KEY_V, WL_KEYBOARD_KEY_STATE_PRESSED);
    zwp_virtual_keyboard_v1_key(keyboard_, time + 1, KEY_V, WL_KEYBOARD_KEY_STATE_RELEASED);
    if (shift) {
        zwp_virtual_keyboard_v1_key(keyboard_, time + 1, KEY_LEFTSHIFT,
                                    WL_KEYBOARD_KEY_STATE_RELEASED);
    }
    zwp_virtual_keyboard_v1_key(keyboard_, time + 1, KEY_LEFTCTRL, WL_KEYBOARD_KEY_STATE_RELEASED);
    zwp_virtual_keyboard_v1_modifiers(keyboard_, 0, 0, 0, 0);
    if (!wayland_->flush()) {
        return Unexpected{PasteKeystrokeError{wayland_->failure()}};
    }
    return {};
}

} // namespace quillo::app
