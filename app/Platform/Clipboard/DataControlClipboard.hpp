#pragma once

#include "app/Platform/Clipboard/Clipboard.hpp"

#include <memory>

namespace quillo::app {

class WaylandConnection;

// The clipboard and primary selection through the compositor's data-control protocol: the
// standard ext_data_control_manager_v1 (wlroots 0.19+, KDE Plasma 6) where offered, else
// wlroots' zwlr_data_control_manager_v1, the same protocol under its older name. It needs no
// focused window: Quillo serves its text to whoever pastes, for as long as it stays the
// selection.
class DataControlClipboard {
public:
    DataControlClipboard() = delete;

    // Null when the compositor offers neither protocol (or has no seat).
    static std::unique_ptr<Clipboard> create(std::shared_ptr<WaylandConnection> wayland);
    // The same with the named protocol only ("ext_data_control_manager_v1" or
    // "zwlr_data_control_manager_v1"); null when the compositor does not offer it.
    static std::unique_ptr<Clipboard> create(std::shared_ptr<WaylandConnection> wayland,
                                             const char* protocol);
};

} // namespace quillo::app
