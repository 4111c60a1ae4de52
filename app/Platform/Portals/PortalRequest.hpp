#pragma once

#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <functional>

namespace quillo::app {

// One outstanding request to the desktop's XDG portal (org.freedesktop.portal.Desktop). A portal
// method answers at once with the path of a Request object, and later, often after a dialog,
// with that object's Response signal. The path follows from our unique bus name and the
// handle_token we send, so the Response is watched before the call goes out and cannot be
// missed; an older portal that picks its own path says so in its reply, and the watch follows.
// Only the portal's own signals are heard. Sending again replaces the request. Main thread only.
class PortalRequest final : public QObject {
    Q_OBJECT

public:
    // The portal's answer: response 0 granted, 1 declined by the user, 2 refused otherwise.
    using Answer = std::function<void(uint response, const QVariantMap& results)>;
    // The method call itself failed (no portal, no such interface): the bus's error message.
    using CallFailed = std::function<void(const QString& message)>;

    static inline const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
    static inline const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
    static inline const QString requestInterface = QStringLiteral("org.freedesktop.portal.Request");

    explicit PortalRequest(QDBusConnection bus);
    ~PortalRequest() override;

    // Calls the portal's method with the arguments, whose last one is the options map; the token
    // goes into it as handle_token. At most one of the callbacks runs, once; none if the request
    // is cancelled or replaced first.
    void send(const QString& interface, const QString& method, QList<QVariant> arguments,
              const QString& token, Answer answer, CallFailed callFailed);
    // Forgets the outstanding request: no callback runs for it.
    void cancel();

    // A handle (session or request) arrives as an object path or, from some portals, a string.
    static QString handleText(const QVariant& value);

private slots:
    void answered(uint response, const QVariantMap& results);

private:
    void watch(bool on);

    QDBusConnection bus_;
    QString path_; // the Request object awaiting its Response
    Answer answer_;
    CallFailed callFailed_;
};

} // namespace quillo::app
