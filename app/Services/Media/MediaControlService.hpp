#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QStringList>

#include <functional>
#include <optional>

namespace quillo::app {

class MprisPlayers;

// Pauses the media that is playing when a dictation starts and resumes exactly that afterwards
// (the "Mute While Recording" setting; the session controller calls it only when that is on).
// It learns what plays by asking the MPRIS players on the session bus at start and again
// whenever one of them comes, goes or changes its status (their own signals; nothing is
// polled), and falls back to the play/pause media key where no player takes the command.
class MediaControlService : public QObject {
    Q_OBJECT
public:
    // How to tell whether any program is producing sound, and how to press the media key; the
    // real ones (PulseAudio, XTest) unless a caller supplies its own.
    using AudioOutputProbe = std::function<void(QObject* context, std::function<void(bool)>)>;
    using MediaKeyPress = std::function<bool()>;

    // The one instance of the application, on the session bus; it follows the players from
    // its creation on.
    static MediaControlService& shared();

    MediaControlService(QDBusConnection bus, QObject* parent = nullptr);
    MediaControlService(QDBusConnection bus, AudioOutputProbe probe, MediaKeyPress mediaKey,
                        QObject* parent = nullptr);

    // Called when capture starts.
    void pauseForRecording();
    // Called when the recording stops or is cancelled.
    void resumeAfterRecording();

    bool didPauseMedia() const { return didPauseMedia_; }
    // Last known state: playing (true), paused (false) or unknown.
    std::optional<bool> cachedIsPlaying() const { return cachedIsPlaying_; }

signals:
    // A query of the players has answered (whether or not the state changed).
    void playbackStatePolled();

private:
    void followPlayers();
    void pollPlaybackState();
    void sendPause(const QStringList& players);
    void sendResume(const QStringList& players);

    MprisPlayers* players_;
    AudioOutputProbe probe_;
    MediaKeyPress mediaKey_;
    std::optional<bool> cachedIsPlaying_;
    QStringList knownPlayers_;   // every player of the last query
    QStringList playingPlayers_; // those that were playing then
    QStringList pausedPlayers_;  // the players this service paused and owes a resume
    bool didPauseMedia_ = false;
    unsigned pollGeneration_ = 0; // answers older than the newest applied one are dropped
    unsigned appliedGeneration_ = 0;
};

} // namespace quillo::app
