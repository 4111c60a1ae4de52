#pragma once

#include "app/Platform/Portals/PortalRequest.hpp"

#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <functional>

namespace quillo::app {

// A session with one of the desktop's portals that work in sessions (GlobalShortcuts,
// RemoteDesktop): CreateSession, then requests on the session one at a time, each answered by
// its Response. An answer other than "granted", or a call the bus cannot deliver, ends the
// conversation with one of the owner's texts, given to its failure handler. Closing the session
// tells the portal. Main thread only.
class PortalSession final : public QObject {
    Q_OBJECT

public:
    // What the owner tells the user when the portal says no.
    struct Refusals {
        QString declined;    // the user declined in the desktop's dialog (response 1)
        QString refused;     // the portal refused otherwise (response 2)
        QString unavailable; // the method call failed; %1 is the bus's error message
        QString noSession;   // CreateSession granted, but named no session
    };
    using Answer = std::function<void(const QVariantMap& results)>;
    using Failed = std::function<void(const QString& why)>;

    // Requests go to the portal's `interface`, with the handle tokens `requestToken` and
    // `sessionToken` followed by a count.
    PortalSession(QDBusConnection bus, QString interface, QString requestToken,
                  QString sessionToken, Refusals refusals, Failed failed);
    ~PortalSession() override;

    // Runs when the desktop closes the session itself; set before create() to be told.
    void setClosedHandler(std::function<void()> closed) { closed_ = std::move(closed); }

    // Asks the portal for a session; `created` runs once handle() names it.
    void create(std::function<void()> created);
    // One request on the portal's interface; the answer runs only when it was granted.
    void request(const QString& method, QList<QVariant> arguments, Answer answer);
    // Forgets the outstanding request and closes the session at the portal.
    void close();

    // The session's object path, once created; empty before and after.
    QString handle() const { return handle_; }
    const QDBusConnection& bus() const { return bus_; }

private slots:
    void sessionClosed(const QVariantMap& details);

private:
    void watchClosed(bool on);

    QDBusConnection bus_;
    QString interface_;
    QString requestToken_;
    QString sessionToken_;
    Refusals refusals_;
    Failed failed_;
    std::function<void()> closed_;
    QString handle_;
    PortalRequest request_; // the request awaiting the portal's answer
    int nextToken_ = 0;
};

} // namespace quillo::app
