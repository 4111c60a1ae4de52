#pragma once

#include <QByteArray>
#include <QObject>

#include <cstdint>
#include <memory>
#include <optional>

class QSocketNotifier;
struct xcb_connection_t;

namespace quillo::app {

// A top-level window of another program, as the window manager names it.
struct ExternalWindow {
    std::uint32_t window = 0;
    std::int64_t pid = 0; // its _NET_WM_PID, 0 when the window does not say

    bool operator==(const ExternalWindow&) const = default;
};

// Follows the window manager's _NET_ACTIVE_WINDOW on the root window and remembers the last
// active window that belongs to another process, so that a command chosen from our own menu or
// window can address the application the user was working in. It also brings such a window
// back to the front. X11 only: a tracker made without an X display stays empty.
class X11ActiveWindowTracker : public QObject {
    Q_OBJECT

public:
    explicit X11ActiveWindowTracker(QByteArray displayName = {}, QObject* parent = nullptr);
    ~X11ActiveWindowTracker() override;

    bool isConnected() const { return connection_ != nullptr; }
    std::optional<ExternalWindow> lastExternalWindow() const { return lastExternal_; }

    // Whether the window still exists.
    bool isAlive(std::uint32_t window) const;
    // Asks the window manager to activate the window; without an EWMH window manager the
    // window gets the input focus directly.
    void activate(std::uint32_t window);

signals:
    void externalWindowActivated(const quillo::app::ExternalWindow& window);

private:
    void readEvents();
    void noteActiveWindow();
    std::optional<std::uint32_t> activeWindow() const;
    std::int64_t windowPid(std::uint32_t window) const;
    bool windowManagerSupportsActivation() const;

    xcb_connection_t* connection_ = nullptr;
    std::uint32_t root_ = 0;
    std::uint32_t activeAtom_ = 0;
    std::uint32_t pidAtom_ = 0;
    std::uint32_t supportedAtom_ = 0;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::optional<ExternalWindow> lastExternal_;
};

} // namespace quillo::app
