#pragma once

namespace quillo::app {

// Presses and releases the desktop's play/pause media key (XF86AudioPlay) through XTest, as a
// media keyboard would. False when there is no X display (a pure Wayland session) or the
// keyboard map has no such key; nothing is sent then.
bool sendPlayPauseMediaKey();

} // namespace quillo::app
