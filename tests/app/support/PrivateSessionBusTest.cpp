// The tests' buses are hermetic: a service on them is one a test started, never one of the
// machine's activated on demand (a real xdg-desktop-portal would take the portal's name from a
// test's own portal, and a real keyring or portal back end would change what a test sees).
#include "app/support/PrivateSessionBus.hpp"

#include <QDBusConnectionInterface>
#include <QDBusReply>

#include <gtest/gtest.h>

namespace quillo::test {
namespace {

TEST(PrivateSessionBusTest, TheTestBusesActivateNothingOfTheMachines) {
    struct Case {
        const char* bus;
        QDBusConnection connection;
    };
    const Case cases[] = {
        {"the desktop session's bus", QDBusConnection::sessionBus()},
        {"the test program's own bus", PrivateSessionBus::instance().connect("activation-check")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bus);
        ASSERT_TRUE(c.connection.isConnected());
        const QDBusReply<QStringList> names = c.connection.interface()->activatableServiceNames();
        ASSERT_TRUE(names.isValid()) << names.error().message().toStdString();
        EXPECT_EQ(names.value(), QStringList{"org.freedesktop.DBus"})
            << names.value().join(' ').toStdString();
    }
}

} // namespace
} // namespace quillo::test
