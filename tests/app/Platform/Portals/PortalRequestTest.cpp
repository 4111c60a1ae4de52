// One portal request against a portal written here: it answers on the request object the reply
// names, which an older portal picks itself, and refuses methods it does not know.
#include "app/Platform/Portals/PortalRequest.hpp"

#include "app/QtTestApp.hpp"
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

// Every call in these tests goes to this interface; the fake refuses calls on any other.
const QString testInterface = QStringLiteral("org.freedesktop.portal.Test");

// Answers "Ask" on a request path of its own choosing, as older portals did, and fails every
// other method.
class OlderPortal final : public QDBusVirtualObject {
public:
    // Takes the service name and path PortalRequest calls, so its requests reach this object.
    explicit OlderPortal(QDBusConnection bus) : bus_(std::move(bus)) {
        EXPECT_TRUE(bus_.registerService(PortalRequest::portalService));
        EXPECT_TRUE(bus_.registerVirtualObject(PortalRequest::portalPath, this));
    }
    ~OlderPortal() override {
        bus_.unregisterObject(PortalRequest::portalPath);
        bus_.unregisterService(PortalRequest::portalService);
    }
    OlderPortal(const OlderPortal&) = delete;
    OlderPortal& operator=(const OlderPortal&) = delete;

    QVariantMap options; // of the last call

    QString introspect(const QString&) const override { return {}; }

    // options is recorded for every call on the interface, including the refused ones.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.interface() != testInterface) {
            return false;
        }
        const QList<QVariant> args = message.arguments();
        options = qdbus_cast<QVariantMap>(args.value(args.size() - 1));
        // A method other than Ask gets an UnknownMethod error whose text is what the failure
        // callback should report.
        if (message.member() != "Ask") {
            connection.send(message.createErrorReply(QDBusError::UnknownMethod,
                                                     QStringLiteral("no such method")));
            return true;
        }
        // The path is fixed and owes nothing to the sender or handle_token, so the client must
        // follow the path the reply names rather than one it predicts.
        const QString request = PortalRequest::portalPath + "/request/chosen/1";
        connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(request))));
        // The answer comes 20 ms after the reply: response 0 with granted set.
        QTimer::singleShot(20, [this, request] {
            QDBusMessage answer =
                QDBusMessage::createSignal(request, PortalRequest::requestInterface, "Response");
            answer << uint{0} << QVariantMap{{"granted", true}};
            bus_.send(answer);
        });
        return true;
    }

private:
    QDBusConnection bus_;
};

class PortalRequestTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::ensureQtApp(); }

    // Sends a call with one argument and an options map; the answer is logged as "answer
    // <response> <granted as 1 or 0>", a failure as "failed: <message>".
    void send(const QString& method) {
        request_.send(
            testInterface, method, {QString("argument"), QVariantMap{{"other", 1}}}, "token7",
            [this](uint response, const QVariantMap& results) {
                events_ << QStringLiteral("answer %1 %2")
                               .arg(response)
                               .arg(results.value("granted").toBool());
            },
            [this](const QString& message) { events_ << "failed: " + message; });
    }

    // Declared before request_, so the portal has taken its name before the client connects.
    OlderPortal portal_{test::PrivateSessionBus::instance().connect("older-portal")};
    PortalRequest request_{test::PrivateSessionBus::instance().connect("quillo")};
    QStringList events_;
};

// One Ask must produce exactly one answer, and the handle token must be merged into the options
// without dropping the caller's own entries.
TEST_F(PortalRequestTest, FollowsTheRequestPathAnOlderPortalChoseAndAnswersOnce) {
    send("Ask");
    EXPECT_TRUE(QTest::qWaitFor([&] { return !events_.isEmpty(); }, 5000));
    // The portal answers after 20 ms, so a second answer would have shown up within 100 ms.
    QTest::qWait(100); // a second answer would have come by now
    EXPECT_EQ(events_, QStringList{"answer 0 1"});
    EXPECT_EQ(portal_.options.value("handle_token").toString(), "token7");
    EXPECT_EQ(portal_.options.value("other").toInt(), 1);
}

// A refused method reaches the failure callback with the error's text.
TEST_F(PortalRequestTest, AFailedCallSaysWhyAndACancelledRequestSaysNothing) {
    send("Missing");
    EXPECT_TRUE(QTest::qWaitFor([&] { return !events_.isEmpty(); }, 5000));
    EXPECT_EQ(events_, QStringList{"failed: no such method"});

    events_.clear();
    send("Ask");
    // Cancelled right after sending, before the reply or the answer could arrive.
    request_.cancel();
    // 200 ms is well past the portal's 20 ms answer delay, so an answer not suppressed by cancel()
    // would be logged by now.
    QTest::qWait(200);
    EXPECT_TRUE(events_.isEmpty()) << events_.join(", ").toStdString();
}

} // namespace
} // namespace quillo::app
