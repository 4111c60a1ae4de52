/*
 * Keeps a private Wayland client connection next to Qt's own. connect opens the display and does
 * one roundtrip, so the registry listener has filled globals_ before the object is handed out, and
 * shared caches one such connection for the process. bind looks up the recorded globals by
 * interface name and caps the version. Incoming events are read without blocking whenever the
 * socket notifier fires on the Qt event loop, and each successful dispatch ends with a flush so
 * requests queued by handlers go out. Once the display reports an error the notifier is switched
 * off and failure() says why.
 */
#include "app/Platform/Wayland/WaylandConnection.hpp"

#include <QSocketNotifier>
#include <QtDebug>

#include <poll.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quillo::app {

namespace {

// Registry callbacks; data is whichever vector was passed to wl_registry_add_listener, the probe's
// local one or a connection's globals_. Each advertised global is appended in announcement order,
// duplicates of an interface (two seats, several outputs) included, which is what "first" means in
// bind.
void registryGlobal(void* data, wl_registry* /*registry*/, std::uint32_t name,
                    const char* interface, std::uint32_t version) {
    static_cast<std::vector<WaylandGlobal>*>(data)->push_back({name, interface, version});
}

void registryGlobalRemove(void* data, wl_registry* /*registry*/, std::uint32_t name) {
    auto& globals = *static_cast<std::vector<WaylandGlobal>*>(data);
    // Removes every entry carrying the numeric name the compositor withdrew.
    std::erase_if(globals, [name](const WaylandGlobal& global) { return global.name == name; });
}

// Member order follows wl_registry_listener: global, then global_remove. Static storage, so it
// outlives every registry it is attached to.
constexpr wl_registry_listener registryListener{registryGlobal, registryGlobalRemove};

} // namespace

// errno still holds the cause of the failed wl_display_connect when the message is built.
Expected<std::unique_ptr<WaylandConnection>, QString> WaylandConnection::connect() {
    wl_display* display = wl_display_connect(nullptr);
    if (display == nullptr) {
        return Unexpected{QStringLiteral("cannot connect to the Wayland compositor (%1)")
                              .arg(QString::fromLocal8Bit(std::strerror(errno)))};
    }
    std::unique_ptr<WaylandConnection> connection{new WaylandConnection(display)};
    // The roundtrip makes the compositor announce all its globals. On failure, failure() is read
    // before the unique_ptr destroys the connection and disconnects it.
    if (!connection->roundtrip()) {
        return Unexpected{connection->failure()};
    }
    return connection;
}

bool WaylandConnection::compositorOffers(const std::string& interface) {
    wl_display* display = wl_display_connect(nullptr);
    if (display == nullptr) {
        return false;
    }
    std::vector<WaylandGlobal> globals;
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registryListener, &globals);
    // A failed roundtrip answers false even if some globals had already arrived; the registry is
    // destroyed before its display.
    const bool answered = wl_display_roundtrip(display) >= 0;
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return answered && std::any_of(globals.begin(), globals.end(), [&](const WaylandGlobal& g) {
               return g.interface == interface;
           });
}

std::shared_ptr<WaylandConnection> WaylandConnection::shared() {
    // A function-local static is initialised once, so a failed connect is cached as null: later
    // calls never retry and the warning appears once.
    static const std::shared_ptr<WaylandConnection> instance = []() {
        auto connection = connect();
        if (!connection) {
            qWarning().noquote() << "Quillo:" << connection.error();
            return std::shared_ptr<WaylandConnection>{};
        }
        return std::shared_ptr<WaylandConnection>{std::move(*connection)};
    }();
    return instance;
}

WaylandConnection::WaylandConnection(wl_display* display) : display_(display) {
    registry_ = wl_display_get_registry(display_);
    // &globals_ stays valid because the object lives on the heap and cannot be copied.
    wl_registry_add_listener(registry_, &registryListener, &globals_);
    notifier_ =
        std::make_unique<QSocketNotifier>(wl_display_get_fd(display_), QSocketNotifier::Read);
    // The notifier itself is the context, so the lambda capturing this goes away when notifier_ is
    // reset.
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(),
                     [this] { dispatchIncoming(); });
}

WaylandConnection::~WaylandConnection() {
    // The notifier goes first so no dispatch reaches a half-torn-down object. seat_ is bound at
    // version 1, which has no release request, so only its proxy is destroyed; every proxy goes
    // before the display.
    notifier_.reset();
    if (seat_ != nullptr) {
        wl_proxy_destroy(reinterpret_cast<wl_proxy*>(seat_));
    }
    wl_registry_destroy(registry_);
    wl_display_disconnect(display_);
}

bool WaylandConnection::offers(const std::string& interface) const {
    return std::any_of(globals_.begin(), globals_.end(),
                       [&](const WaylandGlobal& global) { return global.interface == interface; });
}

void* WaylandConnection::bind(const wl_interface& interface, std::uint32_t maxVersion) {
    for (const WaylandGlobal& global : globals_) {
        if (global.interface == interface.name) {
            // Lowest of the advertised, requested and library-known versions: a compositor
            // advertising 9, a caller asking for 1 and a library knowing 8 give 1.
            const std::uint32_t version = std::min(
                {global.version, maxVersion, static_cast<std::uint32_t>(interface.version)});
            return wl_registry_bind(registry_, global.name, &interface, version);
        }
    }
    return nullptr;
}

wl_seat* WaylandConnection::seat() {
    // With no seat advertised this stays null, and the next call looks again.
    if (seat_ == nullptr) {
        seat_ = static_cast<wl_seat*>(bind(wl_seat_interface, 1));
    }
    return seat_;
}

bool WaylandConnection::flush() {
    // wl_display_flush fails with EAGAIN when the socket buffer is full; the blocking roundtrip
    // waits for the compositor to answer before the flush is retried.
    while (wl_display_flush(display_) < 0) {
        if (errno != EAGAIN) {
            return false;
        }
        // The socket is full: let the compositor catch up.
        if (wl_display_roundtrip(display_) < 0) {
            return false;
        }
    }
    // Catches a protocol error the compositor already reported even when the bytes went out.
    return wl_display_get_error(display_) == 0;
}

bool WaylandConnection::roundtrip() {
    return wl_display_roundtrip(display_) >= 0;
}

QString WaylandConnection::failure() const {
    const int error = wl_display_get_error(display_);
    if (error == 0) {
        return {};
    }
    // EPROTO means the compositor sent a protocol error; the code is specific to the interface,
    // e.g. "wl_seat error 0". Any other value is a socket errno.
    if (error == EPROTO) {
        const wl_interface* interface = nullptr;
        std::uint32_t id = 0;
        const std::uint32_t code = wl_display_get_protocol_error(display_, &interface, &id);
        return QStringLiteral("the Wayland compositor refused a request (%1 error %2)")
            .arg(QString::fromLatin1(interface != nullptr ? interface->name : "unknown"))
            .arg(code);
    }
    return QStringLiteral("the connection to the Wayland compositor broke (%1)")
        .arg(QString::fromLocal8Bit(std::strerror(error)));
}

void WaylandConnection::dispatchIncoming() {
    // Read only what is there: a roundtrip since the notifier fired may have taken it already,
    // and the main thread must never wait here.
    bool broken = false;
    // prepare_read refuses while events are already queued; those are dispatched and the read
    // prepared again.
    while (!broken && wl_display_prepare_read(display_) != 0) {
        broken = wl_display_dispatch_pending(display_) < 0;
    }
    if (!broken) {
        // A zero timeout keeps the main thread from blocking; with nothing readable the prepared
        // read must be cancelled.
        pollfd readable{wl_display_get_fd(display_), POLLIN, 0};
        if (::poll(&readable, 1, 0) > 0) {
            broken = wl_display_read_events(display_) < 0;
        } else {
            wl_display_cancel_read(display_);
        }
    }
    if (broken || wl_display_dispatch_pending(display_) < 0) {
        qWarning().noquote() << "Quillo:" << failure();
        // A dead socket stays readable, so the notifier is disabled to stop it firing endlessly.
        notifier_->setEnabled(false);
        return;
    }
    (void)flush();
}

} // namespace quillo::app
