#pragma once

#include <QString>

#include <chrono>
#include <optional>

namespace quillo::app {

// What sway says has the keyboard, through its IPC socket ($SWAYSOCK): the focused window's
// Wayland app_id, or its X11 instance and class under XWayland. Used to tell terminals (which
// paste with Ctrl+Shift+V) from other windows, and a desktop where nothing has the keyboard.
class SwayIpc {
public:
    struct Focus {
        bool window = false; // false: a workspace or output has the focus, no window
        QString instance;    // app_id for Wayland windows
        QString className;   // app_id for Wayland windows
    };

    // Nothing when this is not sway, or it did not answer within `limit`.
    static std::optional<Focus> focused(std::chrono::milliseconds limit = std::chrono::milliseconds{
                                            250});

    // The focus in a GET_TREE reply; nothing when the reply is not a tree.
    static std::optional<Focus> focusInTree(const QByteArray& json);
};

} // namespace quillo::app
