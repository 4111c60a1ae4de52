#include "app/Indicators/IndicatorWindow.hpp"

#include "app/Indicators/LayerShellIndicator.hpp"
#include "app/Platform/Session/DesktopSession.hpp"
#include "app/Platform/Session/MotionPreference.hpp"
#include "app/Platform/Wayland/WaylandConnection.hpp"
#include "app/Platform/Windows/DesktopCompositor.hpp"
#include "app/ViewEngine.hpp"

#include <QCursor>
#include <QGuiApplication>
#include <QPainterPath>
#include <QProcessEnvironment>
#include <QQuickWindow>
#include <QRegion>
#include <QScreen>
#include <QtDebug>

namespace quillo::app {

namespace {

// chooseForSession sent Quillo's windows through XWayland.
bool throughXWayland = false;

constexpr const char* layerShellProtocol = "zwlr_layer_shell_v1";

} // namespace

Expected<std::unique_ptr<IndicatorWindow>, QString>
IndicatorWindow::create(const QString& name, QObject* controller, Clicks clicks, Edge edge) {
    auto window = ViewEngine::createWindow(
        name, {{QStringLiteral("controller"), QVariant::fromValue(controller)}});
    if (!window) {
        return Unexpected{window.error()};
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
    std::unique_ptr<IndicatorWindow> indicator{new IndicatorWindow(std::move(window).value())};
    if (usesLayerShell()) {
        indicator->layer_ = std::make_unique<LayerShellIndicator>(
            *indicator->view_,
            edge == Edge::ScreenTop ? LayerSurface::Anchor::ScreenTop
                                    : LayerSurface::Anchor::UsableTop,
            WaylandConnection::shared());
    }
    return indicator;
}

IndicatorWindow::IndicatorWindow(std::unique_ptr<QQuickWindow> view) : view_(std::move(view)) {}

IndicatorWindow::~IndicatorWindow() = default;

void IndicatorWindow::show() {
    if (layer_ != nullptr) {
        (void)layer_->show(); // a refusal is logged once; the indicator is then just not seen
        return;
    }
    view_->show();
    view_->raise();
}

void IndicatorWindow::hide() {
    if (layer_ != nullptr) {
        layer_->hide();
        return;
    }
    view_->hide();
}

void IndicatorWindow::raise() {
    if (layer_ == nullptr) {
        view_->raise();
    }
}

bool IndicatorWindow::isVisible() const {
    return layer_ != nullptr ? layer_->isVisible() : view_->isVisible();
}

void IndicatorWindow::setOpacity(qreal opacity) {
    if (layer_ != nullptr) {
        layer_->setOpacity(opacity);
        return;
    }
    view_->setOpacity(opacity);
}

qreal IndicatorWindow::opacity() const {
    return layer_ != nullptr ? layer_->opacity() : view_->opacity();
}

bool IndicatorWindow::fitSurface(const QPainterPath& shape) {
    if (layer_ != nullptr) {
        return true; // a Wayland compositor always blends
    }
    const bool translucent = DesktopCompositor::isCompositing();
    view_->setMask(translucent ? QRegion()
                               : QRegion(shape.toFillPolygon().toPolygon(), Qt::WindingFill));
    return translucent;
}

void IndicatorWindow::useSoftwareRenderer() {
    const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // A capsule, toasts and a plain form cost Qt Quick's software renderer next to nothing, and
    // it spares the process an OpenGL driver that would stay in memory for good (Mesa's
    // llvmpipe alone keeps some 50 MB of LLVM resident). A user who names a backend keeps it.
    if (env.contains(QStringLiteral("QSG_RHI_BACKEND")) ||
        env.contains(QStringLiteral("QT_QUICK_BACKEND"))) {
        return;
    }
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    if (!env.contains(QStringLiteral("QT_XCB_GL_INTEGRATION"))) {
        qputenv("QT_XCB_GL_INTEGRATION", "none"); // X11 then loads no GL driver at all
    }
}

void IndicatorWindow::chooseForSession() {
    const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    useSoftwareRenderer();
    if (!env.contains(QStringLiteral("WAYLAND_DISPLAY"))) {
        return;
    }
    if (WaylandConnection::compositorOffers(layerShellProtocol)) {
        // The indicators are drawn into images of Quillo's own, which takes the software
        // renderer; the scene graph backend is one per process.
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        return;
    }
    if (env.contains(QStringLiteral("DISPLAY")) &&
        !env.contains(QStringLiteral("QT_QPA_PLATFORM"))) {
        qputenv("QT_QPA_PLATFORM", "xcb");
        throughXWayland = true;
    }
}

void IndicatorWindow::describeChoice() {
    if (throughXWayland) {
        qInfo("Quillo: the compositor has no layer shell; Quillo's windows go through XWayland "
              "so the recording indicator stays unfocused and in its place");
    }
}

bool IndicatorWindow::usesLayerShell() {
    static const bool layerShell = [] {
        // Drawing into our own images takes the software renderer, which chooseForSession()
        // sets; a user who chose another backend gets windows of their own.
        if (QQuickWindow::sceneGraphBackend() != QLatin1String("software")) {
            return false;
        }
        const DesktopSession& session = DesktopSession::current();
        const bool chosen = session.kind == DesktopSession::Kind::Wayland &&
                            session.offers(layerShellProtocol) &&
                            WaylandConnection::shared() != nullptr;
        if (chosen) {
            qInfo("Quillo: the recording indicator and toasts show on the compositor's overlay "
                  "layer");
        }
        return chosen;
    }();
    return layerShell;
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

bool IndicatorWindow::reduceMotion() {
    return MotionPreference::shared().reduceMotion();
}

} // namespace quillo::app
