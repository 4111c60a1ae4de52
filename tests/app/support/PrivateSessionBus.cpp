/*
 * Runs a private dbus-daemon on a socket inside a temporary folder and hands out named connections
 * to it. instance() builds the one bus on its first call. The constructor blocks until the socket
 * exists, so any connection made afterwards finds the daemon listening.
 */
#include "app/support/PrivateSessionBus.hpp"

#include <QFile>
#include <QTest>

#include <sys/prctl.h>

#include <csignal>
#include <stdexcept>

namespace quillo::test {

PrivateSessionBus& PrivateSessionBus::instance() {
    static PrivateSessionBus bus;
    return bus;
}

PrivateSessionBus::PrivateSessionBus() {
    // The harness's bus configuration: no service directories, so nothing of the machine's is
    // ever activated here.
    const QString configFile = QStringLiteral(QUILLO_SOURCE_DIR "/tests/harness/session-bus.conf");
    const QString socket = dir_.filePath(QStringLiteral("bus"));
    address_ = QStringLiteral("unix:path=") + socket;
    // The daemon gets SIGTERM when this test process dies, even if the destructor never runs.
    daemon_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    daemon_.setStandardOutputFile(QProcess::nullDevice());
    daemon_.start(QStringLiteral("dbus-daemon"),
                  {QStringLiteral("--config-file=") + configFile, QStringLiteral("--nofork"),
                   QStringLiteral("--nopidfile"), QStringLiteral("--address=") + address_});
    // Both waits allow 10 s. The socket file appearing is the sign that the daemon is listening.
    if (!daemon_.waitForStarted(10'000) ||
        !QTest::qWaitFor([&] { return QFile::exists(socket); }, 10'000)) {
        throw std::runtime_error("dbus-daemon did not start");
    }
}

PrivateSessionBus::~PrivateSessionBus() {
    daemon_.terminate();
    daemon_.waitForFinished(5'000);
}

// Qt hands back the connection already open under a name in use, so callers pass distinct names to
// get connections of their own.
QDBusConnection PrivateSessionBus::connect(const QString& connectionName) const {
    return QDBusConnection::connectToBus(address_, connectionName);
}

} // namespace quillo::test
