/*
 * Follows the active window on its own xcb connection: it selects property changes on the root
 * window and, when _NET_ACTIVE_WINDOW changes, reads the active window and its _NET_WM_PID.
 * Windows of this process are skipped; any other is stored as lastExternal_ and signalled.
 * activate uses the EWMH client message when _NET_SUPPORTED lists _NET_ACTIVE_WINDOW, and
 * otherwise raises and focuses the window itself. When no display can be opened connection_ stays
 * null and no notifier exists, so the event methods are never reached; isAlive and activate check
 * for null themselves.
 */
#include "app/Platform/Windows/X11ActiveWindowTracker.hpp"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <span>

namespace quillo::app {

namespace {

// xcb hands out replies and events allocated with malloc.
struct FreeDeleter {
    void operator()(void* pointer) const { std::free(pointer); }
};
// Owns a reply or an event; a null pointer means the request failed.
template <typename T>
using XcbReply = std::unique_ptr<T, FreeDeleter>;

// only_if_exists is 0, so the server creates a missing atom. The reply is awaited at once, and a
// failed request yields XCB_ATOM_NONE.
std::uint32_t internAtom(xcb_connection_t* connection, const char* name) {
    const auto cookie =
        xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
    const XcbReply<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(connection, cookie, nullptr));
    return reply ? reply->atom : static_cast<std::uint32_t>(XCB_ATOM_NONE);
}

} // namespace

X11ActiveWindowTracker::X11ActiveWindowTracker(QByteArray displayName, QObject* parent)
    : QObject(parent) {
    int screenNumber = 0;
    // An empty name passes nullptr, so xcb uses $DISPLAY; screenNumber receives the screen that
    // name selects.
    connection_ =
        xcb_connect(displayName.isEmpty() ? nullptr : displayName.constData(), &screenNumber);
    if (connection_ == nullptr || xcb_connection_has_error(connection_) != 0) {
        if (connection_ != nullptr) {
            xcb_disconnect(connection_);
        }
        connection_ = nullptr; // Wayland without Xwayland, or no display at all
        return;
    }
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    // Walks to that screen, e.g. a display of :0.1 gives screen 1, one step.
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i) {
        xcb_screen_next(&screens);
    }
    root_ = screens.data->root;
    activeAtom_ = internAtom(connection_, "_NET_ACTIVE_WINDOW");
    pidAtom_ = internAtom(connection_, "_NET_WM_PID");
    supportedAtom_ = internAtom(connection_, "_NET_SUPPORTED");

    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    // Without PropertyChange selected on the root window the server sends no PropertyNotify for
    // _NET_ACTIVE_WINDOW. The flush sends this before the notifier is armed.
    xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(connection_);
    notifier_ = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(connection_),
                                                  QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this,
            &X11ActiveWindowTracker::readEvents);
    noteActiveWindow(); // the window in front when Quillo starts counts too
}

X11ActiveWindowTracker::~X11ActiveWindowTracker() {
    notifier_.reset();
    if (connection_ != nullptr) {
        xcb_disconnect(connection_);
    }
}

void X11ActiveWindowTracker::readEvents() {
    bool activeChanged = false;
    // Drained until empty: one notifier activation may carry several events, and events xcb has
    // already buffered would not make the socket readable again.
    while (XcbReply<xcb_generic_event_t> event{xcb_poll_for_event(connection_)}) {
        // The mask clears the bit the server sets on events delivered through SendEvent, so those
        // count as well.
        if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
            const auto* property = reinterpret_cast<xcb_property_notify_event_t*>(event.get());
            activeChanged = activeChanged || property->atom == activeAtom_;
        }
    }
    // Several changes in one batch lead to a single lookup.
    if (activeChanged) {
        noteActiveWindow();
    }
}

void X11ActiveWindowTracker::noteActiveWindow() {
    const auto window = activeWindow();
    // With no active window, or one that cannot be read, lastExternal_ keeps the previous value.
    if (!window) {
        return;
    }
    const std::int64_t pid = windowPid(*window);
    // A window that gives no pid reports 0, which never matches ours, so it counts as external.
    if (pid == QCoreApplication::applicationPid()) {
        return; // one of ours: keep addressing the application the user came from
    }
    lastExternal_ = ExternalWindow{*window, pid};
    // Emitted for every change that resolves to an external window, even when it is the same
    // window as before.
    emit externalWindowActivated(*lastExternal_);
}

std::optional<std::uint32_t> X11ActiveWindowTracker::activeWindow() const {
    // long_length counts 32-bit units, so one window id is asked for; format 32 and 4 bytes are
    // required before it is read.
    const auto cookie = xcb_get_property(connection_, 0, root_, activeAtom_, XCB_ATOM_WINDOW, 0, 1);
    const XcbReply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(connection_, cookie, nullptr));
    if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4) {
        return std::nullopt;
    }
    const auto window = *static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
    // XCB_WINDOW_NONE means the window manager names no active window.
    return window == XCB_WINDOW_NONE ? std::nullopt : std::optional{window};
}

std::int64_t X11ActiveWindowTracker::windowPid(std::uint32_t window) const {
    const auto cookie = xcb_get_property(connection_, 0, window, pidAtom_, XCB_ATOM_CARDINAL, 0, 1);
    const XcbReply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(connection_, cookie, nullptr));
    if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4) {
        return 0;
    }
    // The unsigned 32-bit pid is widened into the signed 64-bit result.
    return *static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
}

bool X11ActiveWindowTracker::isAlive(std::uint32_t window) const {
    if (connection_ == nullptr) {
        return false;
    }
    // A window that no longer exists makes the request fail, leaving a null reply.
    const XcbReply<xcb_get_window_attributes_reply_t> reply(xcb_get_window_attributes_reply(
        connection_, xcb_get_window_attributes(connection_, window), nullptr));
    return reply != nullptr;
}

bool X11ActiveWindowTracker::windowManagerSupportsActivation() const {
    // Reads up to 4096 atoms of _NET_SUPPORTED and asks again at each activate, so a window
    // manager started later is noticed.
    const auto cookie =
        xcb_get_property(connection_, 0, root_, supportedAtom_, XCB_ATOM_ATOM, 0, 4096);
    const XcbReply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(connection_, cookie, nullptr));
    if (!reply || reply->format != 32) {
        return false;
    }
    const std::span atoms(static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get())),
                          static_cast<std::size_t>(xcb_get_property_value_length(reply.get())) / 4);
    return std::ranges::find(atoms, activeAtom_) != atoms.end();
}

void X11ActiveWindowTracker::activate(std::uint32_t window) {
    if (connection_ == nullptr) {
        return;
    }
    if (windowManagerSupportsActivation()) {
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = window;
        message.type = activeAtom_;
        message.data.data32[0] = 2; // on the user's behalf, like a task bar
        message.data.data32[1] = XCB_CURRENT_TIME;
        // Sent to the root window with the substructure masks so the window manager, which selects
        // them there, receives the request.
        xcb_send_event(connection_, 0, root_,
                       XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                       reinterpret_cast<const char*>(&message));
    } else {
        const std::uint32_t above = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(connection_, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
        // Raises the window, then focuses it; if the window disappears the focus reverts to its
        // parent.
        xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_PARENT, window, XCB_CURRENT_TIME);
    }
    // No reply is awaited, so a refused activation goes unreported.
    xcb_flush(connection_);
}

} // namespace quillo::app
