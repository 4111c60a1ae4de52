/*
 * Drives one portal session through a single PortalRequest. create() sends CreateSession and, once
 * granted with a handle, starts watching the session's Closed signal before running the caller's
 * continuation. request() turns any non-zero response, or a call that fails, into one of the
 * owner's Refusals texts passed to failed_. close() and the destructor cancel the pending request
 * and ask the portal to close the session.
 */
#include "app/Platform/Portals/PortalSession.hpp"

#include "app/Platform/Portals/PortalSignal.hpp"

#include <QCoreApplication>
#include <QDBusMessage>

#include <utility>

namespace quillo::app {

namespace {

const QString sessionInterface = QStringLiteral("org.freedesktop.portal.Session");

} // namespace

PortalSession::PortalSession(QDBusConnection bus, QString interface, QString requestToken,
                             QString sessionToken, Refusals refusals, Failed failed)
    : bus_(std::move(bus)), interface_(std::move(interface)),
      requestToken_(std::move(requestToken)), sessionToken_(std::move(sessionToken)),
      refusals_(std::move(refusals)), failed_(std::move(failed)), request_(bus_) {}

PortalSession::~PortalSession() {
    close();
}

void PortalSession::create(std::function<void()> created) {
    const QVariantMap options{
        {"session_handle_token", sessionToken_ + QString::number(nextToken_)}};
    request("CreateSession", {options},
            [this, created = std::move(created)](const QVariantMap& results) {
                handle_ = PortalRequest::handleText(results.value("session_handle"));
                if (handle_.isEmpty()) {
                    failed_(refusals_.noSession);
                    return;
                }
                watchClosed(true);
                created();
            });
}

void PortalSession::request(const QString& method, QList<QVariant> arguments, Answer answer) {
    // The count advances for each request, so every request gets a new token and path.
    request_.send(
        interface_, method, std::move(arguments), requestToken_ + QString::number(nextToken_++),
        [this, answer = std::move(answer)](uint response, const QVariantMap& results) {
            if (response != 0) {
                // Response 1 gives refusals_.declined; any other non-zero response gives
                // refusals_.refused.
                failed_(response == 1 ? refusals_.declined : refusals_.refused);
                return;
            }
            answer(results);
        },
        [this](const QString& error) { failed_(refusals_.unavailable.arg(error)); });
}

void PortalSession::close() {
    request_.cancel();
    // At the process's end the bus may be gone already; the portal closes the session itself
    // when Quillo's connection goes.
    if (!handle_.isEmpty() && QCoreApplication::instance() != nullptr && bus_.isConnected()) {
        watchClosed(false);
        bus_.call(QDBusMessage::createMethodCall(PortalRequest::portalService, handle_,
                                                 sessionInterface, "Close"),
                  QDBus::NoBlock);
    }
    handle_.clear();
}

void PortalSession::sessionClosed(const QVariantMap& /*details*/) {
    watchClosed(false);
    handle_.clear(); // the portal has closed it already
    // The closed handler is optional, so it is checked before being called.
    if (closed_) {
        closed_();
    }
}

void PortalSession::watchClosed(bool on) {
    // Without a closed handler, the Closed signal is never watched, so a handler set after
    // create() does not get a watch for that session.
    if (closed_) {
        listenToPortal(bus_, handle_, sessionInterface, "Closed", this,
                       SLOT(sessionClosed(QVariantMap)), on);
    }
}

} // namespace quillo::app
