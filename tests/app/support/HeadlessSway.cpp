/*
 * Starts a headless sway through the harness script in a fresh temporary folder. The constructor
 * reads the socket names the script writes there and exports them as WAYLAND_DISPLAY and SWAYSOCK.
 * The destructor clears both and has the script stop the compositor.
 */
#include "app/support/HeadlessSway.hpp"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <cstdlib>

namespace quillo::app::testing {

namespace {

const QString script = QStringLiteral(QUILLO_SOURCE_DIR "/tests/harness/headless-sway.sh");

QString readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed() : QString{};
}

} // namespace

HeadlessSway::HeadlessSway() {
    QByteArray dir = QDir::tempPath().toUtf8() + "/quillo-sway.XXXXXX";
    // mkdtemp fills in the XXXXXX in place. On failure dir_ stays empty, so the destructor asks no
    // stop.
    if (::mkdtemp(dir.data()) == nullptr) {
        return;
    }
    dir_ = QString::fromUtf8(dir);
    if (QProcess::execute(script, {"start", dir_}) != 0) {
        return;
    }
    // The variables are set only when the script wrote a socket name; isRunning() reports the same
    // condition.
    socket_ = readFile(dir_ + "/wayland-display");
    if (!socket_.isEmpty()) {
        ::setenv("WAYLAND_DISPLAY", socket_.toUtf8().constData(), 1);
        ::setenv("SWAYSOCK", readFile(dir_ + "/swaysock").toUtf8().constData(), 1);
    }
}

HeadlessSway::~HeadlessSway() {
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("SWAYSOCK");
    if (!dir_.isEmpty()) {
        QProcess::execute(script, {"stop", dir_});
    }
}

QString HeadlessSway::log() const {
    return readFile(dir_ + "/sway.log");
}

} // namespace quillo::app::testing
