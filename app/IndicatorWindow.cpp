#include "app/IndicatorWindow.hpp"

#include "app/Platform/DesktopCompositor.hpp"
#include "app/Platform/MotionPreference.hpp"
#include "app/ViewEngine.hpp"

#include <QCursor>
#include <QGuiApplication>
#include <QPainterPath>
#include <QQuickWindow>
#include <QRegion>
#include <QScreen>

namespace quillo::app {

Expected<std::unique_ptr<QQuickWindow>, QString>
IndicatorWindow::create(const QString& name, QObject* controller, Clicks clicks) {
    auto window = ViewEngine::createWindow(
        name, {{QStringLiteral("controller"), QVariant::fromValue(controller)}});
    if (!window) {
        return window;
    }
    QQuickWindow& w = **window;
    Qt::WindowFlags flags = Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                            Qt::WindowDoesNotAcceptFocus | Qt::X11BypassWindowManagerHint;
    if (clicks == Clicks::PassThrough) {
        flags |= Qt::WindowTransparentForInput;
    }
    w.setFlags(flags);
    // Qt's xcb backend reads this to map the window without asking for activation
    // (what WA_ShowWithoutActivating does for widgets).
    w.setProperty("_q_showWithoutActivating", true);
    QSurfaceFormat format = w.format();
    format.setAlphaBufferSize(8);
    w.setFormat(format);
    w.setColor(Qt::transparent);
    return window;
}

QScreen* IndicatorWindow::targetScreen() {
    // Where the pointer is, the user is looking; it is also the only screen Qt can tell from
    // any other without asking the window manager. On Wayland the pointer is unknown until one
    // of our windows has it, so QCursor reports nothing and the primary screen is used.
    if (QScreen* underPointer = QGuiApplication::screenAt(QCursor::pos())) {
        return underPointer;
    }
    return QGuiApplication::primaryScreen();
}

bool IndicatorWindow::fitSurface(QQuickWindow& window, const QPainterPath& shape) {
    const bool translucent = DesktopCompositor::isCompositing();
    window.setMask(translucent ? QRegion()
                               : QRegion(shape.toFillPolygon().toPolygon(), Qt::WindingFill));
    return translucent;
}

bool IndicatorWindow::reduceMotion() {
    return MotionPreference::shared().reduceMotion();
}

} // namespace quillo::app
