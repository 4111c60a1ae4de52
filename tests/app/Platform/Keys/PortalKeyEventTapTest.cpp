// Hold-to-talk through the GlobalShortcuts portal, against a portal written here that speaks the
// conversation as xdg-desktop-portal does: a request object per call whose Response signal
// carries the answer, a session handle, the Activated / Deactivated signals, and a refusal.
#include "app/Platform/Keys/PortalKeyEventTap.hpp"

#include "app/QtTestApp.hpp"
#include "app/Services/Hotkey/HotkeyService.hpp"
#include "app/support/PrivateSessionBus.hpp"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace quillo::app {
namespace {

// The object path the fake portal serves and checks requests against.
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
// Only calls on this interface are answered; anything else is left to Qt.
const QString shortcutsInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");

class FakeShortcutPortal final : public QDBusVirtualObject {
public:
    // Takes the portal's well-known name and path on its own connection; the destructor gives both
    // back.
    explicit FakeShortcutPortal(QDBusConnection bus) : bus_(std::move(bus)) {
        EXPECT_TRUE(bus_.registerService("org.freedesktop.portal.Desktop"));
        EXPECT_TRUE(bus_.registerVirtualObject(portalPath, this));
    }
    ~FakeShortcutPortal() override {
        bus_.unregisterObject(portalPath);
        bus_.unregisterService("org.freedesktop.portal.Desktop");
    }
    FakeShortcutPortal(const FakeShortcutPortal&) = delete;
    FakeShortcutPortal& operator=(const FakeShortcutPortal&) = delete;

    // The answer code BindShortcuts gives: 0 bound, 1 the user declined in the dialog.
    uint bindResponse = 0;
    // The session path made in CreateSession, checked in BindShortcuts and sent with every
    // shortcut signal.
    QString session;
    // Shortcut ids in the order BindShortcuts listed them.
    QStringList boundIds;
    // Method names in the order they were called.
    QStringList calls;

    QString introspect(const QString&) const override { return {}; }

    // The request path is built from the caller's unique name without its colon, with dots
    // replaced by underscores, plus its handle_token: ":1.42" with token "t" becomes
    // "/org/freedesktop/portal/desktop/request/1_42/t".
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.interface() != shortcutsInterface) {
            return false;
        }
        calls << message.member();
        const QList<QVariant> args = message.arguments();
        const QVariantMap options = qdbus_cast<QVariantMap>(args.value(args.size() - 1));
        QString sender = message.service().mid(1);
        sender.replace('.', '_');
        const QString request =
            QStringLiteral("%1/request/%2/%3")
                .arg(portalPath, sender, options.value("handle_token").toString());
        // Methods other than CreateSession and BindShortcuts are answered with response 2 and
        // empty results.
        uint response = 2;
        QVariantMap results;
        if (message.member() == "CreateSession") {
            session =
                QStringLiteral("%1/session/%2/%3")
                    .arg(portalPath, sender, options.value("session_handle_token").toString());
            results.insert("session_handle", session); // a string, as the real portal sends
            response = 0;
        } else if (message.member() == "BindShortcuts") {
            // BindShortcuts must name the session that CreateSession handed out.
            EXPECT_EQ(qdbus_cast<QDBusObjectPath>(args.value(0)).path(), session);
            // The shortcuts arrive as an array of (id, properties) structures; each must carry a
            // non-empty description.
            const QDBusArgument shortcuts = args.value(1).value<QDBusArgument>();
            shortcuts.beginArray();
            while (!shortcuts.atEnd()) {
                QString id;
                QVariantMap properties;
                shortcuts.beginStructure();
                shortcuts >> id >> properties;
                shortcuts.endStructure();
                EXPECT_FALSE(properties.value("description").toString().isEmpty());
                boundIds << id;
            }
            shortcuts.endArray();
            response = bindResponse;
        }
        // The reply names the request path at once; the Response follows 20 ms later, so the
        // client has to be listening on that path before it arrives.
        connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(request))));
        // The answer comes later, on the request object, as the user would give it.
        QTimer::singleShot(20, [this, request, response, results] {
            QDBusMessage answer =
                QDBusMessage::createSignal(request, "org.freedesktop.portal.Request", "Response");
            answer << response << results;
            bus_.send(answer);
        });
        return true;
    }

    // Sends Activated or Deactivated with the session path, the id, a timestamp of 0 and empty
    // options.
    void shortcut(const QString& id, bool down) {
        QDBusMessage signal = QDBusMessage::createSignal(portalPath, shortcutsInterface,
                                                         down ? "Activated" : "Deactivated");
        signal << QVariant::fromValue(QDBusObjectPath(session)) << id << qulonglong{0}
               << QVariantMap{};
        bus_.send(signal);
    }

private:
    QDBusConnection bus_;
};

class PortalKeyEventTapTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::ensureQtApp(); }

    // portal_ is declared before hotkey_, so the fake portal owns its name before the tap's
    // connection is made; the key lambda reads hotkey_ only when it is called later.
    PortalKeyEventTapTest()
        : portal_(test::PrivateSessionBus::instance().connect("fake-portal")),
          hotkey_(std::make_unique<PortalKeyEventTap>(
              [this] { return HotkeyKeys::forKeyCode(hotkey_.hotkeyConfig.keyCode); },
              test::PrivateSessionBus::instance().connect("quillo"))) {
        hotkey_.onKeyDown = [this] { events_ << "down"; };
        hotkey_.onKeyUp = [this] { events_ << "up"; };
        hotkey_.onLockedStart = [this] { events_ << "locked"; };
        hotkey_.onLockedStop = [this] { events_ << "unlocked"; };
    }

    // Sends a portal signal and waits for the callbacks it leads to.
    void shortcut(const char* id, bool down, qsizetype eventsAfter) {
        portal_.shortcut(id, down);
        // The wait ends once events_ has reached the given count; where a signal should add
        // nothing, the count is already reached and the wait ends at once.
        EXPECT_TRUE(QTest::qWaitFor([&] { return events_.size() >= eventsAfter; }, 5000))
            << events_.join(' ').toStdString();
    }

    FakeShortcutPortal portal_;
    HotkeyService hotkey_;
    QStringList events_;
};

TEST_F(PortalKeyEventTapTest, BoundShortcutsDriveHoldToTalkAndTheHandsFreeLock) {
    ASSERT_TRUE(hotkey_.start());
    // Binding happens asynchronously after start(), so the test waits until both ids have arrived.
    ASSERT_TRUE(QTest::qWaitFor([&] { return portal_.boundIds.size() == 2; }, 5000));
    EXPECT_EQ(portal_.calls, (QStringList{"CreateSession", "BindShortcuts"}));
    EXPECT_EQ(portal_.boundIds, (QStringList{"dictate", "hands-free"}));
    // Leaves time for the Response that the portal sends 20 ms after BindShortcuts.
    QTest::qWait(100); // the Response to BindShortcuts

    shortcut("dictate", true, 1);
    shortcut("dictate", false, 2);
    // Hands-free: one press starts a locked dictation, the next (of either shortcut) stops it.
    shortcut("hands-free", true, 4);
    // Releasing hands-free while locked adds nothing.
    shortcut("hands-free", false, 4);
    // The next press stops the lock: 5 events.
    shortcut("hands-free", true, 5);
    shortcut("hands-free", false, 5);
    // Press again to lock anew (7); the dictate press below then stops it (8), and its release
    // adds nothing.
    shortcut("hands-free", true, 7);
    shortcut("dictate", true, 8);
    shortcut("dictate", false, 8);
    QTest::qWait(100);
    EXPECT_EQ(events_, (QStringList{"down", "up", "down", "locked", "unlocked", "down", "locked",
                                    "unlocked"}));
}

// With bindResponse 1 the portal declines the binding.
TEST_F(PortalKeyEventTapTest, ADeclinedShortcutStopsTheTapAndSaysWhy) {
    portal_.bindResponse = 1;
    auto tap = std::make_unique<PortalKeyEventTap>(
        [] { return HotkeyKeys::forKeyCode(HotkeyConfig{}.keyCode); },
        test::PrivateSessionBus::instance().connect("quillo-declined"));
    PortalKeyEventTap& watched = *tap;
    QString reported;
    watched.setFailureHandler([&](const QString& why) { reported = why; });
    // start() succeeds because the answer comes later; the refusal then stops the tap
    // asynchronously.
    ASSERT_TRUE(watched.start([](const KeyEvent&) { return TapVerdict::Pass; }));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !watched.isRunning(); }, 5000));
    EXPECT_FALSE(watched.isBound());
    EXPECT_EQ(watched.failure(), "the shortcut was declined in the desktop's dialog");
    EXPECT_EQ(reported, watched.failure()) << "the application is told, not only the log";
    // A signal after the refusal must not produce a callback; the wait lets it be delivered.
    portal_.shortcut("dictate", true); // ignored: nothing is bound
    QTest::qWait(100);
}

} // namespace
} // namespace quillo::app
