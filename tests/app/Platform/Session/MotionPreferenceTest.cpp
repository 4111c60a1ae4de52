// The desktop's "less motion" setting, read from a desktop portal served on a private session
// bus the way GNOME's and KDE's portals serve it (the value wrapped in one variant too many).
#include "app/Platform/Session/MotionPreference.hpp"

#include "app/QtTestApp.hpp"
#include "app/support/PrivateSessionBus.hpp"

#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <map>
#include <mutex>

namespace quillo::app {
namespace {

using test::PrivateSessionBus;

const QString portalName = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");

// The portal's Settings interface with a scripted set of values.
class TestPortal final : public QDBusVirtualObject {
public:
    explicit TestPortal(std::map<std::pair<QString, QString>, QVariant> settings)
        : bus_(PrivateSessionBus::instance().connect(QStringLiteral("portal"))),
          settings_(std::move(settings)) {
        EXPECT_TRUE(bus_.registerVirtualObject(portalPath, this));
        EXPECT_TRUE(bus_.registerService(portalName));
    }
    ~TestPortal() override {
        bus_.unregisterService(portalName);
        bus_.unregisterObject(portalPath);
        QDBusConnection::disconnectFromBus(QStringLiteral("portal"));
    }

    void change(const QString& group, const QString& key, const QVariant& value) {
        auto signal = QDBusMessage::createSignal(portalPath,
                                                 QStringLiteral("org.freedesktop.portal.Settings"),
                                                 QStringLiteral("SettingChanged"));
        signal << group << key << QVariant::fromValue(QDBusVariant(value));
        bus_.send(signal);
    }

    // Runs on QtDBus's own thread.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        std::lock_guard lock(mutex_);
        if (message.member() != QLatin1String("Read") || message.arguments().size() != 2) {
            return false;
        }
        const auto found =
            settings_.find({message.arguments()[0].toString(), message.arguments()[1].toString()});
        connection.send(
            found == settings_.end()
                ? message.createErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"),
                                           QStringLiteral("Requested setting not found"))
                : message.createReply(QVariant::fromValue(
                      QDBusVariant(QVariant::fromValue(QDBusVariant(found->second))))));
        return true;
    }
    QString introspect(const QString&) const override { return {}; }

private:
    QDBusConnection bus_;
    std::mutex mutex_;
    std::map<std::pair<QString, QString>, QVariant> settings_;
};

QDBusConnection listener() {
    return PrivateSessionBus::instance().connect(QStringLiteral("listener"));
}

TEST(MotionPreferenceTest, FollowsTheDesktopsAnimationSetting) {
    test::ensureQtApp();
    const QString gnome = QStringLiteral("org.gnome.desktop.interface");
    const QString kde = QStringLiteral("org.kde.kdeglobals.KDE");
    {
        TestPortal portal({{{gnome, QStringLiteral("enable-animations")}, false}});
        MotionPreference preference(listener());
        ASSERT_TRUE(QTest::qWaitFor([&] { return preference.reduceMotion(); }, 5000));
        portal.change(gnome, QStringLiteral("enable-animations"), true);
        EXPECT_TRUE(QTest::qWaitFor([&] { return !preference.reduceMotion(); }, 5000))
            << "switched back on while Quillo runs";
    }
    {
        TestPortal portal({{{kde, QStringLiteral("AnimationDurationFactor")}, 0.0}});
        MotionPreference preference(listener());
        EXPECT_TRUE(QTest::qWaitFor([&] { return preference.reduceMotion(); }, 5000))
            << "KDE's instant animations";
    }
}

TEST(MotionPreferenceTest, WithoutAPortalOrTheSettingMotionStaysOn) {
    test::ensureQtApp();
    {
        MotionPreference preference(listener()); // nobody serves the portal
        QSignalSpy changes(&preference, &MotionPreference::changed);
        QTest::qWait(300);
        EXPECT_FALSE(preference.reduceMotion());
        EXPECT_EQ(changes.count(), 0);
    }
    TestPortal portal(
        {{{QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("enable-animations")},
          QStringLiteral("false")}});
    MotionPreference preference(listener());
    QTest::qWait(300);
    EXPECT_FALSE(preference.reduceMotion());
}

} // namespace
} // namespace quillo::app
