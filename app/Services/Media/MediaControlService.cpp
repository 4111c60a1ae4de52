#include "app/Services/Media/MediaControlService.hpp"

#include "app/Platform/Audio/PulseOutputActivity.hpp"
#include "app/Platform/Media/MediaKeySender.hpp"
#include "app/Platform/Media/MprisPlayers.hpp"

#include <QCoreApplication>
#include <QPointer>

namespace quillo::app {

MediaControlService& MediaControlService::shared() {
    static QPointer<MediaControlService> instance;
    if (!instance) {
        // Owned by the application object, so it goes away with the event loop it runs on.
        instance =
            new MediaControlService(QDBusConnection::sessionBus(), QCoreApplication::instance());
    }
    return *instance;
}

MediaControlService::MediaControlService(QDBusConnection bus, QObject* parent)
    : MediaControlService(std::move(bus), queryAudioOutputActive, sendPlayPauseMediaKey, parent) {}

MediaControlService::MediaControlService(QDBusConnection bus, AudioOutputProbe probe,
                                         MediaKeyPress mediaKey, QObject* parent)
    : QObject(parent), players_(new MprisPlayers(std::move(bus), this)), probe_(std::move(probe)),
      mediaKey_(std::move(mediaKey)) {
    followPlayers();
}

void MediaControlService::followPlayers() {
    connect(players_, &MprisPlayers::changed, this, &MediaControlService::pollPlaybackState);
    pollPlaybackState();
}

void MediaControlService::pollPlaybackState() {
    // Without a session bus there is nothing to ask: the state stays unknown, with no call and
    // no retry loop.
    if (!players_->isConnected()) {
        return;
    }
    // A new query for every change; each call times out within a second, and a slow answer
    // that arrives after a newer one is dropped.
    const unsigned generation = ++pollGeneration_;
    players_->queryPlayback([this, generation](const MprisPlaybackSnapshot& snapshot) {
        if (generation < appliedGeneration_) {
            return;
        }
        appliedGeneration_ = generation;
        knownPlayers_ = snapshot.players;
        playingPlayers_ = snapshot.playing;
        if (!snapshot.playing.isEmpty()) {
            cachedIsPlaying_ = true;
        } else if (snapshot.answered > 0) {
            cachedIsPlaying_ = false;
        } else {
            cachedIsPlaying_.reset();
        }
        emit playbackStatePolled();
    });
}

void MediaControlService::pauseForRecording() {
    if (cachedIsPlaying_ == false) {
        didPauseMedia_ = false;
        return;
    }
    if (cachedIsPlaying_ == true) {
        didPauseMedia_ = true;
        pausedPlayers_ = playingPlayers_;
        sendPause(pausedPlayers_);
        return;
    }
    // Unknown: pause only when something is audibly playing, and owe no resume, since it is
    // not known that media was playing.
    didPauseMedia_ = false;
    pausedPlayers_.clear();
    const QStringList candidates = knownPlayers_;
    probe_(this, [this, candidates](bool producingAudio) {
        if (producingAudio) {
            sendPause(candidates);
        }
    });
}

void MediaControlService::resumeAfterRecording() {
    if (!didPauseMedia_) {
        return;
    }
    didPauseMedia_ = false;
    sendResume(std::exchange(pausedPlayers_, {}));
}

void MediaControlService::sendPause(const QStringList& players) {
    players_->pause(players, [this](bool anySucceeded) {
        if (!anySucceeded) {
            mediaKey_();
        }
    });
}

void MediaControlService::sendResume(const QStringList& players) {
    players_->play(players, [this](bool anySucceeded) {
        if (!anySucceeded) {
            mediaKey_();
        }
    });
}

} // namespace quillo::app
