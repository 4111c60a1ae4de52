#pragma once

#include <QDBusConnection>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace quillo::test {

// A D-Bus session bus of this test program alone, so that media players made by tests running
// beside it never show up here, and none of the machine's services is activated on it (the
// harness's bus configuration). Started on first use.
class PrivateSessionBus {
public:
    static PrivateSessionBus& instance();
    ~PrivateSessionBus();

    const QString& address() const { return address_; }
    // A new connection to this bus under a connection name of its own.
    QDBusConnection connect(const QString& connectionName) const;

private:
    PrivateSessionBus();

    QTemporaryDir dir_;
    QProcess daemon_;
    QString address_;
};

} // namespace quillo::test
