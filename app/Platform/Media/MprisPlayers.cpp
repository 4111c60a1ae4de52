/*
 * Watches and controls MPRIS media players over D-Bus. The subscriptions, on any sender at the
 * shared player path and on NameOwnerChanged, only emit changed(). queryPlayback fetches the
 * state: it lists bus names and keeps the sorted player ones, then asks each player for
 * PlaybackStatus in parallel and calls done once with the snapshot. pause and play send the method
 * to each listed player and report whether any replied. Every call is asynchronous with
 * callTimeoutMs, and callbacks run on this object's thread.
 */
#include "app/Platform/Media/MprisPlayers.hpp"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

#include <memory>

namespace quillo::app {
namespace {

const QString playerPrefix = QStringLiteral("org.mpris.MediaPlayer2.");
const QString playerPath = QStringLiteral("/org/mpris/MediaPlayer2");
const QString playerInterface = QStringLiteral("org.mpris.MediaPlayer2.Player");

// Runs `onReply` when the call has answered (or failed, or timed out), on `context`'s thread.
void whenAnswered(const QDBusPendingCall& call, QObject* context,
                  std::function<void(const QDBusMessage&)> onReply) {
    // The watcher is parented to context and the connection uses context as receiver, so no
    // callback runs after context is destroyed. deleteLater frees the watcher once the answer is
    // handled.
    auto* watcher = new QDBusPendingCallWatcher(call, context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                     [onReply = std::move(onReply)](QDBusPendingCallWatcher* finished) {
                         onReply(finished->reply());
                         finished->deleteLater();
                     });
}

} // namespace

MprisPlayers::MprisPlayers(QDBusConnection bus, QObject* parent)
    : QObject(parent), bus_(std::move(bus)) {
    if (!bus_.isConnected()) {
        return;
    }
    // Players announce their status themselves: the bus wakes us only when something changed.
    bus_.connect(QString(), playerPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                 QStringLiteral("PropertiesChanged"), this,
                 SLOT(propertiesChanged(QString, QVariantMap, QStringList)));
    // Name owner changes cover players appearing and vanishing, since either changes the list.
    bus_.connect(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                 QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameOwnerChanged"), this,
                 SLOT(nameOwnerChanged(QString, QString, QString)));
}

void MprisPlayers::propertiesChanged(const QString& interface, const QVariantMap& changed,
                                     const QStringList& invalidated) {
    // The same path carries other interfaces; only the Player interface's PlaybackStatus matters
    // here.
    if (interface != playerInterface) {
        return;
    }
    if (changed.contains(QStringLiteral("PlaybackStatus")) ||
        invalidated.contains(QStringLiteral("PlaybackStatus"))) {
        emit this->changed();
    }
}

void MprisPlayers::nameOwnerChanged(const QString& name, const QString& /*oldOwner*/,
                                    const QString& /*newOwner*/) {
    if (name.startsWith(playerPrefix)) {
        emit changed();
    }
}

void MprisPlayers::queryPlayback(std::function<void(const MprisPlaybackSnapshot&)> done) {
    if (!bus_.isConnected()) {
        // Without a bus, done still runs, with an empty snapshot.
        done({});
        return;
    }
    const QDBusMessage listNames = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("ListNames"));
    whenAnswered(bus_.asyncCall(listNames, callTimeoutMs), this,
                 [this, done = std::move(done)](const QDBusMessage& reply) {
                     QStringList players;
                     // A failed or empty ListNames reply leaves players empty, which queryStatuses
                     // answers at once.
                     if (reply.type() == QDBusMessage::ReplyMessage &&
                         !reply.arguments().isEmpty()) {
                         for (const QString& name : reply.arguments().first().toStringList()) {
                             if (name.startsWith(playerPrefix)) {
                                 players.append(name);
                             }
                         }
                     }
                     // Sorting makes the player order independent of the bus's listing order.
                     players.sort();
                     queryStatuses(players, done);
                 });
}

void MprisPlayers::queryStatuses(const QStringList& players,
                                 std::function<void(const MprisPlaybackSnapshot&)> done) {
    auto snapshot = std::make_shared<MprisPlaybackSnapshot>();
    snapshot->players = players;
    if (players.isEmpty()) {
        done(*snapshot);
        return;
    }
    // pending counts outstanding replies, and the callback that brings it to zero calls finish, so
    // done runs once whatever order replies arrive in. Example: three players replying ok,
    // timeout, ok give answered 2, and done runs after the third.
    auto pending = std::make_shared<int>(static_cast<int>(players.size()));
    auto finish =
        std::make_shared<std::function<void(const MprisPlaybackSnapshot&)>>(std::move(done));
    for (const QString& player : players) {
        QDBusMessage get = QDBusMessage::createMethodCall(
            player, playerPath, QStringLiteral("org.freedesktop.DBus.Properties"),
            QStringLiteral("Get"));
        get << playerInterface << QStringLiteral("PlaybackStatus");
        whenAnswered(
            bus_.asyncCall(get, callTimeoutMs), this,
            [snapshot, pending, finish, player](const QDBusMessage& reply) {
                if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
                    // The Get reply wraps the value in a variant, hence the unwrap.
                    const QString status =
                        qvariant_cast<QDBusVariant>(reply.arguments().first()).variant().toString();
                    // Only a non-empty status counts as answered, so answered can be below
                    // players.size(), and playing lists just the players reporting Playing.
                    if (!status.isEmpty()) {
                        snapshot->answered += 1;
                        if (status == QLatin1String("Playing")) {
                            snapshot->playing.append(player);
                        }
                    }
                }
                if (--*pending == 0) {
                    (*finish)(*snapshot);
                }
            });
    }
}

void MprisPlayers::pause(const QStringList& players, std::function<void(bool)> done) {
    command(players, QStringLiteral("Pause"), std::move(done));
}

void MprisPlayers::play(const QStringList& players, std::function<void(bool)> done) {
    command(players, QStringLiteral("Play"), std::move(done));
}

void MprisPlayers::command(const QStringList& players, const QString& method,
                           std::function<void(bool)> done) {
    // An empty list reports false right away, without any call.
    if (!bus_.isConnected() || players.isEmpty()) {
        done(false);
        return;
    }
    auto pending = std::make_shared<int>(static_cast<int>(players.size()));
    // succeeded turns true if any single player replies without error, and errors or timeouts from
    // others don't undo it. Example: two players, one error and one reply, give done(true).
    auto succeeded = std::make_shared<bool>(false);
    auto finish = std::make_shared<std::function<void(bool)>>(std::move(done));
    for (const QString& player : players) {
        const QDBusMessage call =
            QDBusMessage::createMethodCall(player, playerPath, playerInterface, method);
        whenAnswered(bus_.asyncCall(call, callTimeoutMs), this,
                     [pending, succeeded, finish](const QDBusMessage& reply) {
                         *succeeded = *succeeded || reply.type() == QDBusMessage::ReplyMessage;
                         if (--*pending == 0) {
                             (*finish)(*succeeded);
                         }
                     });
    }
}

} // namespace quillo::app
