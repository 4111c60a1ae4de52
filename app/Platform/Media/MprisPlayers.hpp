#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <functional>

namespace quillo::app {

// What the media players on the bus said when asked for their playback status.
struct MprisPlaybackSnapshot {
    QStringList players; // every MPRIS player on the bus, by bus name
    QStringList playing; // those that answered "Playing"
    int answered = 0;    // how many answered with a status at all
};

// The MPRIS media players (org.mpris.MediaPlayer2.*) on one D-Bus connection. Every call is
// asynchronous; answers come back on the thread that owns this object. `changed` is emitted
// when a player comes, goes or announces a property change, so nobody needs to poll.
class MprisPlayers : public QObject {
    Q_OBJECT
public:
    static constexpr int callTimeoutMs = 1000;

    MprisPlayers(QDBusConnection bus, QObject* parent);

    bool isConnected() const { return bus_.isConnected(); }

    // Lists the players and asks each for its PlaybackStatus.
    void queryPlayback(std::function<void(const MprisPlaybackSnapshot&)> done);
    // Calls Pause or Play on each of `players`; `done` learns whether any call succeeded.
    void pause(const QStringList& players, std::function<void(bool)> done);
    void play(const QStringList& players, std::function<void(bool)> done);

signals:
    void changed();

private slots:
    void propertiesChanged(const QString& interface, const QVariantMap& changed,
                           const QStringList& invalidated);
    void nameOwnerChanged(const QString& name, const QString& oldOwner, const QString& newOwner);

private:
    void command(const QStringList& players, const QString& method, std::function<void(bool)> done);
    void queryStatuses(const QStringList& players,
                       std::function<void(const MprisPlaybackSnapshot&)> done);

    QDBusConnection bus_;
};

} // namespace quillo::app
