#include "app/Platform/Audio/PulseConnection.hpp"

#include "app/support/QtTestApp.hpp"

#include <QCoreApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <future>

namespace quillo::app {
namespace {

// Connects to the sound server at `address` on another thread while this one keeps serving
// its event loop (the silent server below lives on it).
Expected<std::shared_ptr<PulseConnection>, PulseConnectionError> openAt(const QString& address) {
    const QByteArray previous = qgetenv("PULSE_SERVER");
    qputenv("PULSE_SERVER", address.toUtf8());
    const auto restore = qScopeGuard([&] { qputenv("PULSE_SERVER", previous); });
    auto pending = std::async(std::launch::async, [] { return PulseConnection::open(); });
    while (pending.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        QCoreApplication::processEvents();
    }
    return pending.get();
}

TEST(PulseConnectionTest, NoServerOrASilentOneIsReportedUnavailableWithoutHanging) {
    test::ensureQtApp();
    QTemporaryDir dir;
    EXPECT_EQ(openAt("unix:" + dir.filePath("missing")).error(), PulseConnectionError::unavailable);

    // Accepts the connection, then never says a word.
    QLocalServer silent;
    ASSERT_TRUE(silent.listen(dir.filePath("silent")));
    std::vector<QLocalSocket*> accepted;
    QObject::connect(&silent, &QLocalServer::newConnection,
                     [&] { accepted.push_back(silent.nextPendingConnection()); });
    EXPECT_EQ(openAt("unix:" + dir.filePath("silent")).error(), PulseConnectionError::unavailable);
    EXPECT_FALSE(accepted.empty());
}

} // namespace
} // namespace quillo::app
