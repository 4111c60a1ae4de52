#pragma once

#include "app/Platform/Paste/PasteKeystroke.hpp"

#include <memory>

struct zwp_virtual_keyboard_v1;

namespace quillo::app {

class WaylandConnection;

// Ctrl+V through the compositor's virtual-keyboard protocol (zwp_virtual_keyboard_manager_v1:
// wlroots compositors). The keyboard carries a keymap of its own with just Ctrl and V, so the
// keystroke means Ctrl+V whatever layout the user types with, and no modifier the user holds
// rides along: the focused application sees this keyboard's modifiers alone.
class VirtualKeyboardPasteKeystroke final : public PasteKeystroke {
public:
    // Null when the compositor offers no virtual keyboards (or no seat).
    static std::unique_ptr<VirtualKeyboardPasteKeystroke>
    create(std::shared_ptr<WaylandConnection> wayland);

    ~VirtualKeyboardPasteKeystroke() override;
    VirtualKeyboardPasteKeystroke(const VirtualKeyboardPasteKeystroke&) = delete;
    VirtualKeyboardPasteKeystroke& operator=(const VirtualKeyboardPasteKeystroke&) = delete;

    std::chrono::milliseconds prepare() override;
    // By the window sway says has the keyboard: Ctrl+Shift+V for terminals, nowhere when no
    // window has it; Ctrl+V on other compositors, which do not say.
    PasteMethod pasteMethod() override;
    Expected<void, PasteKeystrokeError> send(PasteMethod method) override;

private:
    VirtualKeyboardPasteKeystroke(std::shared_ptr<WaylandConnection> wayland,
                                  zwp_virtual_keyboard_v1* keyboard);

    std::shared_ptr<WaylandConnection> wayland_;
    zwp_virtual_keyboard_v1* keyboard_ = nullptr;
    bool keymapSent_ = false;
};

} // namespace quillo::app
