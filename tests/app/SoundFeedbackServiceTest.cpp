/*
 * Tests the service that holds the start and stop cues as sound effects, using a private
 * PulseAudio server so playback needs no real audio device. A PlayLog watches a cue's
 * playingChanged and records the volume each time the cue starts playing, which tells silent
 * warm-up plays apart from real ones. The tests check that warm-up plays each cue once at zero
 * volume and then restores full volume, and that play restarts a cue already playing. They also
 * check that the stop cue is a decoded WAV from the system sound theme, and that missing or broken
 * files leave a cue null.
 */
#include "app/Services/Recording/SoundFeedbackService.hpp"

#include "app/support/PrivatePulseServer.hpp"
#include "app/support/QtTestApp.hpp"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace quillo::app {
namespace {

// Counts how often a sound starts playing, and at which volume it did.
struct PlayLog {
    explicit PlayLog(QSoundEffect* sound) {
        // The connection is owned by the sound, so the PlayLog must live at least as long as the
        // sound it watches.
        QObject::connect(sound, &QSoundEffect::playingChanged, sound, [this, sound] {
            if (sound->isPlaying()) {
                volumes.push_back(sound->volume());
            }
        });
    }
    std::vector<float> volumes;
};

class SoundFeedbackServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::ensureQtApp();
        // Called before any service is built, so the shared server is up by then.
        test::PrivatePulseServer::instance();
    }
};

TEST_F(SoundFeedbackServiceTest, WarmingUpTwicePlaysEachCueOnceSilently) {
    SoundFeedbackService sounds;
    ASSERT_NE(sounds.startSound(), nullptr);
    ASSERT_NE(sounds.stopSound(), nullptr);
    PlayLog start(sounds.startSound());
    PlayLog stop(sounds.stopSound());

    sounds.warmup();
    sounds.warmup();
    QTest::qWait(1500);
    // A third warm-up, 1.5 s later, still adds no play: warm-up happens once per service.
    sounds.warmup();
    QTest::qWait(300);

    EXPECT_EQ(start.volumes, std::vector<float>{0.0f});
    EXPECT_EQ(stop.volumes, std::vector<float>{0.0f});
    // Both are at full volume again for the real cues.
    EXPECT_EQ(sounds.startSound()->volume(), 1.0f);
    EXPECT_EQ(sounds.stopSound()->volume(), 1.0f);

    // A cue played twice in a row starts over rather than being ignored as already playing.
    SoundFeedbackService::play(sounds.startSound());
    SoundFeedbackService::play(sounds.startSound());
    QTest::qWait(300);
    // Three starts: the silent warm-up plus the two plays just made.
    EXPECT_EQ(start.volumes.size(), 3u);
    SoundFeedbackService::play(nullptr); // an absent cue: nothing happens
}

TEST_F(SoundFeedbackServiceTest, StopCueComesFromTheSoundThemeDecodedToWav) {
    const QString theme = QStringLiteral("/usr/share/sounds/freedesktop/stereo/complete.oga");
    if (!QFile::exists(theme)) {
        GTEST_SKIP() << "sound-theme-freedesktop is not installed";
    }
    SoundFeedbackService sounds;
    const QUrl stop = sounds.stopSound()->source();
    EXPECT_TRUE(stop.isLocalFile());
    EXPECT_TRUE(stop.toLocalFile().endsWith(QLatin1String(".wav")));
    EXPECT_TRUE(QTest::qWaitFor([&] { return sounds.stopSound()->isLoaded(); }, 5000));
    EXPECT_EQ(sounds.stopSound()->status(), QSoundEffect::Ready);
}

TEST_F(SoundFeedbackServiceTest, UnreadableOrMissingCueFilesLeaveTheCueAbsent) {
    QTemporaryDir dir;
    QFile broken(dir.filePath(QStringLiteral("broken.oga")));
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write("OggS but not really a sound");
    broken.close();

    SoundFeedbackService sounds(QUrl::fromLocalFile(dir.filePath(QStringLiteral("missing.wav"))),
                                QUrl::fromLocalFile(broken.fileName()));
    EXPECT_EQ(sounds.startSound(), nullptr);
    EXPECT_EQ(sounds.stopSound(), nullptr);
    sounds.warmup(); // nothing to warm, nothing breaks
    // The wait gives any delayed warm-up work time to run against the null cues.
    QTest::qWait(1100);
}

} // namespace
} // namespace quillo::app
