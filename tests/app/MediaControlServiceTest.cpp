#include "app/Services/Media/MediaControlService.hpp"

#include "app/Platform/Audio/PulseOutputActivity.hpp"
#include "app/support/PrivatePulseServer.hpp"
#include "app/support/PrivateSessionBus.hpp"
#include "app/support/QtTestApp.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <mutex>

namespace quillo::app {
namespace {

using test::PrivateSessionBus;

// A media player on the session bus, on a connection of its own: its PlaybackStatus is
// scripted, its Pause and Play calls are recorded (and refused when told to).
class TestPlayer final : public QDBusVirtualObject {
public:
    TestPlayer(const QString& name, const QString& status)
        : name_(QStringLiteral("org.mpris.MediaPlayer2.") + name),
          bus_(PrivateSessionBus::instance().connect(name_)), status_(status) {
        EXPECT_TRUE(bus_.registerVirtualObject(QStringLiteral("/org/mpris/MediaPlayer2"), this));
        EXPECT_TRUE(bus_.registerService(name_));
    }
    ~TestPlayer() override {
        bus_.unregisterService(name_);
        bus_.unregisterObject(QStringLiteral("/org/mpris/MediaPlayer2"));
        QDBusConnection::disconnectFromBus(name_);
    }

    // As a real player does, it announces every change of its status.
    void setStatus(const QString& status) {
        std::lock_guard lock(mutex_);
        status_ = status;
        announce(bus_);
    }
    void refuseCommands() {
        std::lock_guard lock(mutex_);
        refuse_ = true;
    }
    QStringList calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    // Runs on QtDBus's own thread.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        std::lock_guard lock(mutex_);
        if (message.member() == QLatin1String("Get") && message.arguments().size() == 2 &&
            message.arguments()[1].toString() == QLatin1String("PlaybackStatus")) {
            // An empty status stands for a player that cannot say.
            connection.send(status_.isEmpty()
                                ? message.createErrorReply(QDBusError::Failed, "no status")
                                : message.createReply(QVariant::fromValue(QDBusVariant(status_))));
            return true;
        }
        if (message.member() == QLatin1String("Pause") ||
            message.member() == QLatin1String("Play")) {
            calls_.append(message.member());
            if (refuse_) {
                connection.send(message.createErrorReply(QDBusError::NotSupported, "refused"));
                return true;
            }
            status_ = message.member() == QLatin1String("Pause") ? QStringLiteral("Paused")
                                                                 : QStringLiteral("Playing");
            connection.send(message.createReply());
            announce(connection);
            return true;
        }
        return false;
    }
    QString introspect(const QString& /*path*/) const override { return {}; }

private:
    void announce(const QDBusConnection& connection) const { // mutex_ held
        QDBusMessage signal = QDBusMessage::createSignal(
            QStringLiteral("/org/mpris/MediaPlayer2"),
            QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"));
        signal << QStringLiteral("org.mpris.MediaPlayer2.Player")
               << QVariantMap{{QStringLiteral("PlaybackStatus"), status_}} << QStringList{};
        connection.send(signal);
    }

    QString name_;
    QDBusConnection bus_;
    mutable std::mutex mutex_;
    QString status_;
    QStringList calls_;
    bool refuse_ = false;
};

class MediaControlServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::ensureQtApp();
        pulse_ = &test::PrivatePulseServer::instance();
    }

    // The key presses are counted, not sent: a stray media key on the shared test display
    // would disturb the keyboard tests running beside these.
    std::unique_ptr<MediaControlService> makeService(QDBusConnection bus) {
        auto countKeyPress = [this] {
            ++mediaKeyPresses_;
            return true;
        };
        return std::make_unique<MediaControlService>(std::move(bus), queryAudioOutputActive,
                                                     countKeyPress);
    }
    // The service on the test's own bus, where only the players of this test live.
    std::unique_ptr<MediaControlService> makeService() {
        return makeService(test::PrivateSessionBus::instance().connect(QStringLiteral("media")));
    }

    // Waits for the service's first look at the players.
    static void settle(MediaControlService& media) {
        QSignalSpy polled(&media, &MediaControlService::playbackStatePolled);
        ASSERT_TRUE(polled.wait(3000));
    }

    // A recording: pause at its start, resume at its end, with the calls given time to land.
    static void dictate(MediaControlService& media) {
        media.pauseForRecording();
        QTest::qWait(400);
        media.resumeAfterRecording();
        QTest::qWait(400);
    }

    test::PrivatePulseServer* pulse_ = nullptr;
    int mediaKeyPresses_ = 0;
};

TEST_F(MediaControlServiceTest, PausesAndResumesOnlyWhatWasPlaying) {
    struct Case {
        const char* name;
        QString status;       // the player's answer; empty: it cannot say
        bool soundPlaying;    // some stream plays into a sink
        QStringList expected; // the calls the player receives
        std::optional<bool> state;
    };
    const std::vector<Case> cases = {
        {"playing", "Playing", false, {"Pause", "Play"}, true},
        {"paused", "Paused", true, {}, false},
        {"stopped", "Stopped", true, {}, false},
        // Unknown, but something is audible: pause it, and owe no resume.
        {"unknown with sound", "", true, {"Pause"}, std::nullopt},
        {"unknown in silence", "", false, {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestPlayer player(QStringLiteral("quillotest"), c.status);
        const auto sound = c.soundPlaying ? pulse_->keepRunning() : nullptr;
        const auto media = makeService();
        settle(*media);
        EXPECT_EQ(media->cachedIsPlaying(), c.state);
        dictate(*media);
        EXPECT_EQ(player.calls(), c.expected);
        EXPECT_FALSE(media->didPauseMedia());
        EXPECT_EQ(mediaKeyPresses_, 0);
        if (sound) {
            sound->kill();
            sound->waitForFinished();
        }
    }
}

TEST_F(MediaControlServiceTest, ResumesTheSamePlayersItPaused) {
    TestPlayer music(QStringLiteral("music"), QStringLiteral("Playing"));
    TestPlayer video(QStringLiteral("video"), QStringLiteral("Paused"));
    const auto media = makeService();
    settle(*media);

    media->pauseForRecording();
    EXPECT_TRUE(media->didPauseMedia());
    // The user starts the video by hand while dictating: it is not ours to resume.
    video.setStatus(QStringLiteral("Playing"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return media->cachedIsPlaying() == true; }, 3000));
    QTest::qWait(200);
    media->resumeAfterRecording();
    QTest::qWait(400);
    EXPECT_EQ(music.calls(), (QStringList{"Pause", "Play"}));
    EXPECT_EQ(video.calls(), QStringList{});
}

TEST_F(MediaControlServiceTest, CancellingAtOnceStillResumesInOrder) {
    TestPlayer music(QStringLiteral("music"), QStringLiteral("Playing"));
    const auto media = makeService();
    settle(*media);
    // A dictation cancelled straight away: the resume is sent before the pause has answered.
    media->pauseForRecording();
    media->resumeAfterRecording();
    QTest::qWait(500);
    EXPECT_EQ(music.calls(), (QStringList{"Pause", "Play"}));
    EXPECT_EQ(mediaKeyPresses_, 0);
}

TEST_F(MediaControlServiceTest, PressesThePlayPauseKeyWhenNoPlayerTakesTheCommand) {
    TestPlayer stubborn(QStringLiteral("stubborn"), QStringLiteral("Playing"));
    stubborn.refuseCommands();
    const auto media = makeService();
    settle(*media);
    media->pauseForRecording();
    QTest::qWait(400);
    EXPECT_EQ(mediaKeyPresses_, 1);
    media->resumeAfterRecording();
    QTest::qWait(400);
    EXPECT_EQ(mediaKeyPresses_, 2);
    EXPECT_EQ(stubborn.calls(), (QStringList{"Pause", "Play"}));
}

// The players' own signals keep the state current: a player that comes, changes or goes is
// seen at once, and with nothing changing nothing is asked.
TEST_F(MediaControlServiceTest, FollowsPlayersThroughTheirSignalsWithoutPolling) {
    const auto media = makeService();
    settle(*media);
    EXPECT_EQ(media->cachedIsPlaying(), std::nullopt) << "no player yet";
    auto player = std::make_unique<TestPlayer>(QStringLiteral("late"), QStringLiteral("Playing"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return media->cachedIsPlaying() == true; }, 3000));
    player->setStatus(QStringLiteral("Paused"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return media->cachedIsPlaying() == false; }, 3000));

    QSignalSpy polled(media.get(), &MediaControlService::playbackStatePolled);
    QTest::qWait(2500);
    EXPECT_EQ(polled.count(), 0) << "a quiet bus costs no call";

    player.reset();
    ASSERT_TRUE(polled.wait(3000)) << "a player that left is noticed";
    EXPECT_EQ(media->cachedIsPlaying(), std::nullopt);
}

TEST_F(MediaControlServiceTest, WithoutASessionBusTheStateStaysUnknownAndNothingBreaks) {
    QDBusConnection noBus = QDBusConnection::connectToBus(
        QStringLiteral("unix:path=/nonexistent/quillo-bus"), QStringLiteral("no-bus"));
    ASSERT_FALSE(noBus.isConnected());
    const auto media = makeService(noBus);
    QSignalSpy polled(media.get(), &MediaControlService::playbackStatePolled);
    QTest::qWait(2500);
    EXPECT_EQ(polled.count(), 0) << "no call is made without a bus";
    EXPECT_EQ(media->cachedIsPlaying(), std::nullopt);

    // Something is audible: the media key is the only way left to pause it.
    const auto sound = pulse_->keepRunning();
    media->pauseForRecording();
    QTest::qWait(500);
    EXPECT_EQ(mediaKeyPresses_, 1);
    media->resumeAfterRecording();
    QTest::qWait(200);
    EXPECT_EQ(mediaKeyPresses_, 1) << "not known to have been playing: no resume";
    sound->kill();
    sound->waitForFinished();
    QDBusConnection::disconnectFromBus(QStringLiteral("no-bus"));
}

} // namespace
} // namespace quillo::app
