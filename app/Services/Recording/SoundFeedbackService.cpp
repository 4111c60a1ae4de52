/*
 * Loads the dictation start and stop cues as QSoundEffects and plays them. The start cue is the
 * one shipped in the resources. The stop cue is the desktop theme's completion sound when it can
 * be found and loaded, and the shipped one otherwise. Local files that are not WAV are decoded
 * with libsndfile into temporary WAV copies that live as long as the service. warmup plays each
 * cue once silently.
 */
#include "app/Services/Recording/SoundFeedbackService.hpp"

#include "speech/System/PrivateFolder.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QStandardPaths>
#include <QTimer>

#include <sndfile.h>

#include <vector>

namespace quillo::app {
namespace {

const QUrl shippedStartSound(QStringLiteral("qrc:/quillo/sounds/start-beep.wav"));
const QUrl shippedStopSound(QStringLiteral("qrc:/quillo/sounds/stop-cue.wav"));

// Gives an empty URL when the theme has no such sound, and loadSound turns that into no effect.
QUrl themeStopSound() {
    const QString path =
        QStandardPaths::locate(QStandardPaths::GenericDataLocation,
                               QStringLiteral("sounds/freedesktop/stereo/complete.oga"));
    return path.isEmpty() ? QUrl() : QUrl::fromLocalFile(path);
}

struct SoundFileCloser {
    void operator()(SNDFILE* file) const { sf_close(file); }
};
using SoundFile = std::unique_ptr<SNDFILE, SoundFileCloser>;

// Decodes a sound file (Ogg Vorbis, FLAC, ...) into a 16-bit WAV, which is what QSoundEffect
// plays.
bool convertToWav(const QString& from, const QString& to) {
    SF_INFO inputInfo{};
    const SoundFile input(sf_open(QFile::encodeName(from).constData(), SFM_READ, &inputInfo));
    // An unreadable file, or one that reports no channels or no frames, is refused before any
    // output is made.
    if (!input || inputInfo.channels <= 0 || inputInfo.frames <= 0) {
        return false;
    }
    SF_INFO outputInfo{};
    outputInfo.samplerate = inputInfo.samplerate;
    outputInfo.channels = inputInfo.channels;
    outputInfo.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    const SoundFile output(sf_open(QFile::encodeName(to).constData(), SFM_WRITE, &outputInfo));
    if (!output) {
        return false;
    }
    // libsndfile reads whole interleaved frames, so the buffer holds 4096 frames times the channel
    // count, for example 8192 floats for stereo.
    std::vector<float> buffer(4096 * static_cast<std::size_t>(inputInfo.channels));
    const auto framesPerRead = static_cast<sf_count_t>(4096);
    sf_count_t total = 0;
    for (;;) {
        const sf_count_t frames = sf_readf_float(input.get(), buffer.data(), framesPerRead);
        if (frames <= 0) {
            break;
        }
        if (sf_writef_float(output.get(), buffer.data(), frames) != frames) {
            return false;
        }
        total += frames;
    }
    return total > 0;
}

// Quillo's private folder; QTemporaryFile's own exclusive 0600 creation keeps the shared one
// safe enough for a copy of a theme sound when there is none.
QString temporaryFolder() {
    const auto folder = speech::privateTemporaryFolder();
    return folder ? QString::fromStdString(folder->string()) : QDir::tempPath();
}

} // namespace

SoundFeedbackService& SoundFeedbackService::shared() {
    static QPointer<SoundFeedbackService> instance;
    // The QPointer turns null if the service is destroyed, so the next call makes a new one
    // instead of returning a dangling reference.
    if (!instance) {
        instance = new SoundFeedbackService(QCoreApplication::instance());
    }
    return *instance;
}

SoundFeedbackService::SoundFeedbackService(QObject* parent)
    : SoundFeedbackService(shippedStartSound, themeStopSound(), parent) {
    // When the theme sound is absent or could not be decoded, the shipped stop cue is used
    // instead.
    if (stopSound_ == nullptr) {
        stopSound_ = loadSound(shippedStopSound);
    }
}

SoundFeedbackService::SoundFeedbackService(const QUrl& startSource, const QUrl& stopSource,
                                           QObject* parent)
    : QObject(parent), startSound_(loadSound(startSource)), stopSound_(loadSound(stopSource)) {}

QSoundEffect* SoundFeedbackService::loadSound(const QUrl& source) {
    if (source.isEmpty()) {
        return nullptr;
    }
    QUrl playable = source;
    if (source.isLocalFile()) {
        const QString path = source.toLocalFile();
        if (!QFileInfo::exists(path)) {
            return nullptr;
        }
        // The QTemporaryFile is kept in converted_ because destroying it removes the copy the
        // effect plays from.
        if (!path.endsWith(QLatin1String(".wav"), Qt::CaseInsensitive)) {
            auto copy = std::make_unique<QTemporaryFile>(
                QDir(temporaryFolder()).filePath(QStringLiteral("quillo-cue-XXXXXX.wav")));
            if (!copy->open() || !convertToWav(path, copy->fileName())) {
                return nullptr;
            }
            playable = QUrl::fromLocalFile(copy->fileName());
            converted_.push_back(std::move(copy));
        }
    } else if (source.scheme() == QLatin1String("qrc") &&
               !QFile::exists(QLatin1Char(':') + source.path())) {
        return nullptr;
    }
    // The effect is parented to the service and deleted with it. A cue that could not be set up is
    // null, which play ignores.
    auto* sound = new QSoundEffect(this);
    sound->setSource(playable);
    return sound;
}

void SoundFeedbackService::warmup() {
    if (warmedUp_) {
        return;
    }
    // Set first, so repeated calls do nothing even while the delayed steps are still pending.
    warmedUp_ = true;
    // Playing each cue once at volume 0 opens the audio output and decodes the sound, so the
    // first real cue sounds at once. The stop cue follows half a second later.
    if (startSound_ != nullptr) {
        startSound_->setVolume(0.0f);
        startSound_->play();
    }
    QTimer::singleShot(stopWarmupDelayMs, this, [this] {
        if (startSound_ != nullptr) {
            startSound_->setVolume(1.0f);
        }
        if (stopSound_ != nullptr) {
            stopSound_->setVolume(0.0f);
            stopSound_->play();
        }
    });
    QTimer::singleShot(warmupEndMs, this, [this] {
        if (stopSound_ != nullptr) {
            stopSound_->setVolume(1.0f);
        }
    });
}

void SoundFeedbackService::play(QSoundEffect* sound) {
    if (sound == nullptr) {
        return;
    }
    // Stopping first makes each call start the cue from its beginning.
    sound->stop();
    sound->play();
}

} // namespace quillo::app
