#pragma once

#include <QObject>
#include <QSoundEffect>
#include <QTemporaryFile>
#include <QUrl>

#include <memory>

namespace quillo::app {

// The two short cues of a dictation: a beep of Quillo's own when recording starts, and the
// desktop sound theme's "complete" sound when it stops (Quillo's own when the theme has none).
// Both are warmed up once, silently, so that the first real cue sounds without delay.
class SoundFeedbackService : public QObject {
    Q_OBJECT
public:
    static constexpr int stopWarmupDelayMs = 500;
    static constexpr int warmupEndMs = 1000;

    static SoundFeedbackService& shared();

    // The theme's stop sound when installed, else the shipped one.
    explicit SoundFeedbackService(QObject* parent = nullptr);
    // Cues from the given files: WAV, or any format libsndfile reads (converted to WAV once).
    // An empty or unreadable source leaves that cue absent.
    SoundFeedbackService(const QUrl& startSource, const QUrl& stopSource,
                         QObject* parent = nullptr);

    QSoundEffect* startSound() const { return startSound_; } // null when absent
    QSoundEffect* stopSound() const { return stopSound_; }   // null when absent

    // Plays both cues once at volume 0; only the first call does anything.
    void warmup();
    bool warmedUp() const { return warmedUp_; }

    // Stops the cue and plays it again from the beginning; nothing when it is absent.
    static void play(QSoundEffect* sound);

private:
    QSoundEffect* loadSound(const QUrl& source);

    std::vector<std::unique_ptr<QTemporaryFile>> converted_; // WAV copies of non-WAV cues
    QSoundEffect* startSound_ = nullptr;
    QSoundEffect* stopSound_ = nullptr;
    bool warmedUp_ = false;
};

} // namespace quillo::app
