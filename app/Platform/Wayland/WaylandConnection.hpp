#pragma once

#include "base/Expected.hpp"

#include <QString>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class QSocketNotifier;
struct wl_display;
struct wl_interface;
struct wl_registry;
struct wl_seat;

namespace quillo::app {

// A global the compositor advertises (a protocol it offers, or a seat or output).
struct WaylandGlobal {
    std::uint32_t name = 0;
    std::string interface;
    std::uint32_t version = 0;
};

// Quillo's own connection to the Wayland compositor, apart from Qt's (Qt's belongs to its
// windows; the clipboard and the virtual keyboard must work while none of them has focus).
// Events are dispatched on the main thread as they arrive.
class WaylandConnection {
public:
    // Connects to the compositor named by WAYLAND_DISPLAY (a name in XDG_RUNTIME_DIR, or an
    // absolute path) and lists its globals.
    static Expected<std::unique_ptr<WaylandConnection>, QString> connect();

    // Whether the compositor named by WAYLAND_DISPLAY offers `interface`; asks it on a
    // connection of its own, closed at once, so it works before the application object exists.
    static bool compositorOffers(const std::string& interface);

    // The process's connection, opened at first use; null when there is no compositor.
    static std::shared_ptr<WaylandConnection> shared();

    ~WaylandConnection();
    WaylandConnection(const WaylandConnection&) = delete;
    WaylandConnection& operator=(const WaylandConnection&) = delete;

    const std::vector<WaylandGlobal>& globals() const { return globals_; }
    bool offers(const std::string& interface) const;

    // Binds the first global of that interface, at no more than maxVersion; null when absent.
    void* bind(const wl_interface& interface, std::uint32_t maxVersion);
    // The default seat (the first advertised); null when there is none.
    wl_seat* seat();

    wl_display* display() const { return display_; }

    // Sends the queued requests. False once the connection is broken (compositor gone or a
    // protocol error), after which nothing more reaches it.
    bool flush();
    // Waits until the compositor has handled every request sent so far, dispatching events.
    bool roundtrip();
    // Why the connection broke, or empty while it works.
    QString failure() const;

private:
    explicit WaylandConnection(wl_display* display);
    void dispatchIncoming();

    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    wl_seat* seat_ = nullptr;
    std::vector<WaylandGlobal> globals_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

} // namespace quillo::app
