#pragma once

#include <QColor>
#include <QImage>
#include <QProcess>
#include <QRect>

namespace quillo::app::testing {

// A tray host (trayer) on the test display, drawn in one plain colour so that a test can see
// what Quillo's icon looks like on a light or a dark panel.
class TrayHost {
public:
    explicit TrayHost(QColor panel);
    ~TrayHost();
    TrayHost(const TrayHost&) = delete;
    TrayHost& operator=(const TrayHost&) = delete;

    // Whether Qt sees the tray (the host owns _NET_SYSTEM_TRAY_S0).
    bool isRunning() const;

    // What the screen shows in `area` (global coordinates).
    static QImage grab(const QRect& area);

private:
    QProcess process_;
};

} // namespace quillo::app::testing
