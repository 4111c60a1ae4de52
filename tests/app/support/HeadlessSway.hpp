#pragma once

#include <QString>

namespace quillo::app::testing {

// A real wlroots compositor (sway, headless) for the tests of one process, started by
// tests/harness/headless-sway.sh and stopped by its PID when this object goes. While it runs,
// WAYLAND_DISPLAY names its socket, so Quillo's Wayland backends (and wl-copy, wl-paste, Qt
// clients on the "wayland" platform) talk to it.
class HeadlessSway {
public:
    HeadlessSway();
    ~HeadlessSway();
    HeadlessSway(const HeadlessSway&) = delete;
    HeadlessSway& operator=(const HeadlessSway&) = delete;

    bool isRunning() const { return !socket_.isEmpty(); }
    QString socket() const { return socket_; }
    QString log() const;

private:
    QString dir_;
    QString socket_;
};

} // namespace quillo::app::testing
