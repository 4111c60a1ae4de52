/*
 * Runs trayer as a system tray on the test display in one solid colour, and grabs screen areas
 * once pending X work has settled. trayer inherits DISPLAY from this process, so the private X
 * server must exist first.
 */
#include "app/support/TrayHost.hpp"

#include "app/support/TestDesktop.hpp"

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>

namespace quillo::app::testing {

// QColor::name() gives "#rrggbb"; dropping the '#' makes trayer's tint, so white becomes 0xffffff.
TrayHost::TrayHost(QColor panel) {
    desktopApplication();
    // Opaque tint over nothing: the panel is exactly the given colour.
    process_.start(QStringLiteral("trayer"),
                   {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                    QStringLiteral("right"), QStringLiteral("--widthtype"), QStringLiteral("pixel"),
                    QStringLiteral("--width"), QStringLiteral("120"), QStringLiteral("--height"),
                    QStringLiteral("32"), QStringLiteral("--transparent"), QStringLiteral("true"),
                    QStringLiteral("--alpha"), QStringLiteral("0"), QStringLiteral("--tint"),
                    QStringLiteral("0x") + panel.name().mid(1)});
    // Neither wait's outcome is checked here; a test asks isRunning() instead.
    process_.waitForStarted(10'000);
    (void)QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10'000);
}

TrayHost::~TrayHost() {
    process_.terminate();
    if (!process_.waitForFinished(5'000)) {
        process_.kill();
        process_.waitForFinished(5'000);
    }
}

bool TrayHost::isRunning() const {
    return process_.state() == QProcess::Running && QSystemTrayIcon::isSystemTrayAvailable();
}

QImage TrayHost::grab(const QRect& area) {
    settle();
    QScreen* screen = QGuiApplication::primaryScreen();
    // Window id 0 grabs from the whole screen, so `area` is read in screen coordinates.
    return screen->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
}

} // namespace quillo::app::testing
