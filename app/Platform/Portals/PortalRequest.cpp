/*
 * Carries out one portal request at a time. send() derives the Request object path from the bus
 * name and token, watches its Response, then calls the method asynchronously. Either answered() or
 * the call's failure ends the request through cancel(), which drops the watch and both callbacks,
 * so a late reply or signal finds nothing to run.
 */
#include "app/Platform/Portals/PortalRequest.hpp"

#include "app/Platform/Portals/PortalSignal.hpp"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

#include <utility>

namespace quillo::app {

PortalRequest::PortalRequest(QDBusConnection bus) : bus_(std::move(bus)) {}

PortalRequest::~PortalRequest() {
    cancel();
}

void PortalRequest::send(const QString& interface, const QString& method, QList<QVariant> arguments,
                         const QString& token, Answer answer, CallFailed callFailed) {
    // The previous request's watch and callbacks go before the new path is set.
    cancel();
    QString sender = bus_.baseService().mid(1);
    sender.replace('.', '_');
    path_ = QStringLiteral("%1/request/%2/%3").arg(portalPath, sender, token);
    answer_ = std::move(answer);
    callFailed_ = std::move(callFailed);
    watch(true);

    // The last argument is taken as the options map so handle_token joins the caller's options;
    // with no arguments, a map holding only handle_token is sent.
    QVariantMap options =
        arguments.isEmpty() ? QVariantMap{} : qdbus_cast<QVariantMap>(arguments.takeLast());
    options.insert("handle_token", token);
    arguments.append(options);
    QDBusMessage call =
        QDBusMessage::createMethodCall(portalService, portalPath, interface, method);
    call.setArguments(arguments);
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, expected = path_](QDBusPendingCallWatcher* finished) {
                finished->deleteLater();
                const QDBusPendingReply<QDBusObjectPath> reply = *finished;
                // cancel(), a new send() or an answer changes path_, so a stale reply is dropped.
                if (path_ != expected) {
                    return; // answered, cancelled or replaced meanwhile
                }
                if (reply.isError()) {
                    // The callback is taken out before cancel() clears it and run afterwards, so
                    // it may send a new request.
                    const CallFailed failed = std::exchange(callFailed_, nullptr);
                    cancel();
                    if (failed) {
                        failed(reply.error().message());
                    }
                } else if (reply.value().path() != expected) {
                    // An older portal chose the request path itself (and has not answered yet).
                    watch(false);
                    path_ = reply.value().path();
                    watch(true);
                }
            });
}

void PortalRequest::cancel() {
    watch(false);
    path_.clear();
    answer_ = nullptr;
    callFailed_ = nullptr;
}

QString PortalRequest::handleText(const QVariant& value) {
    if (value.canConvert<QDBusObjectPath>()) {
        return value.value<QDBusObjectPath>().path();
    }
    return value.toString();
}

void PortalRequest::answered(uint response, const QVariantMap& results) {
    const Answer answer = std::exchange(answer_, nullptr);
    cancel();
    if (answer) {
        answer(response, results);
    }
}

void PortalRequest::watch(bool on) {
    if (path_.isEmpty()) {
        return;
    }
    listenToPortal(bus_, path_, requestInterface, "Response", this,
                   SLOT(answered(uint, QVariantMap)), on);
}

} // namespace quillo::app
