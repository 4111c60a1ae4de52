#include "app/Indicators/LayerShellIndicator.hpp"

#include "app/Indicators/IndicatorWindow.hpp"

#include <QCoreApplication>
#include <QMouseEvent>
#include <QQuickItem>
#include <QQuickRenderControl>
#include <QQuickRenderTarget>
#include <QQuickWindow>
#include <QScreen>
#include <QtDebug>

#include <cmath>

namespace quillo::app {

namespace {

// Every mouse area that can take a press, in scene coordinates.
void collectMouseAreas(QQuickItem* item, QRegion& region) {
    if (!item->isVisible() || !item->isEnabled()) {
        return;
    }
    if (qstrcmp(item->metaObject()->className(), "QQuickMouseArea") == 0) {
        region += item->mapRectToScene(item->boundingRect()).toAlignedRect();
    }
    for (QQuickItem* child : item->childItems()) {
        collectMouseAreas(child, region);
    }
}

} // namespace

LayerShellIndicator::LayerShellIndicator(QQuickWindow& view, LayerSurface::Anchor anchor,
                                         std::shared_ptr<WaylandConnection> wayland)
    : view_(view), anchor_(anchor), wayland_(std::move(wayland)),
      control_(std::make_unique<QQuickRenderControl>()),
      scene_(std::make_unique<QQuickWindow>(control_.get())) {
    scene_->setColor(Qt::transparent);
    // The view's items move into the off-screen window; their bindings to the view's
    // properties stay as they are.
    const auto items = view_.contentItem()->childItems();
    for (QQuickItem* item : items) {
        item->setParentItem(scene_->contentItem());
    }
    resizeScene();
    connect(&view_, &QWindow::widthChanged, this, &LayerShellIndicator::resizeScene);
    connect(&view_, &QWindow::heightChanged, this, &LayerShellIndicator::resizeScene);
    // A dragged capsule moves the view's window: the surface follows.
    connect(&view_, &QWindow::xChanged, this, [this] { scheduleRender(false); });
    connect(&view_, &QWindow::yChanged, this, [this] { scheduleRender(false); });
    connect(control_.get(), &QQuickRenderControl::sceneChanged, this,
            [this] { scheduleRender(true); });
    connect(control_.get(), &QQuickRenderControl::renderRequested, this,
            [this] { scheduleRender(false); });
    // Changes come in bursts (a state change touches many items): one image for all of them.
    renderTask_.setSingleShot(true);
    renderTask_.setInterval(0);
    connect(&renderTask_, &QTimer::timeout, this, &LayerShellIndicator::render);
}

LayerShellIndicator::~LayerShellIndicator() {
    surface_.reset();
    // The items go back to the view, which owns them.
    const auto items = scene_->contentItem()->childItems();
    for (QQuickItem* item : items) {
        item->setParentItem(view_.contentItem());
    }
}

bool LayerShellIndicator::show() {
    if (surface_ != nullptr) {
        return true;
    }
    auto surface = LayerSurface::create(wayland_, QStringLiteral("quillo-indicator"));
    if (!surface) {
        if (!std::exchange(failureLogged_, true)) {
            qWarning().noquote() << "Quillo: cannot show the indicator:" << surface.error();
        }
        return false;
    }
    surface_ = std::move(surface).value();
    connect(surface_.get(), &LayerSurface::pointerMoved, this,
            [this](QPointF at) { sendMouse(QEvent::MouseMove, at, buttonDown_); });
    connect(surface_.get(), &LayerSurface::pointerButton, this, [this](QPointF at, bool down) {
        buttonDown_ = down;
        sendMouse(down ? QEvent::MouseButtonPress : QEvent::MouseButtonRelease, at, down);
    });
    connect(surface_.get(), &LayerSurface::pointerLeft, this, [this] {
        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(scene_.get(), &leave);
    });
    // The output went away under it: the next show makes a new surface.
    connect(surface_.get(), &LayerSurface::closed, this, [this] {
        QMetaObject::invokeMethod(this, &LayerShellIndicator::hide, Qt::QueuedConnection);
    });
    sentInputRegion_ = QRegion();
    scheduleRender(true);
    render(); // the first image goes now: the compositor shows the surface with it
    return true;
}

void LayerShellIndicator::hide() {
    renderTask_.stop();
    surface_.reset();
    buttonDown_ = false;
}

void LayerShellIndicator::setOpacity(qreal opacity) {
    scene_->contentItem()->setOpacity(opacity);
}

qreal LayerShellIndicator::opacity() const {
    return scene_->contentItem()->opacity();
}

void LayerShellIndicator::resizeScene() {
    scene_->resize(view_.size());
    scene_->contentItem()->setSize(view_.size());
    scheduleRender(true);
}

void LayerShellIndicator::scheduleRender(bool sync) {
    needsSync_ = needsSync_ || sync;
    if (surface_ != nullptr && !renderTask_.isActive()) {
        renderTask_.start();
    }
}

void LayerShellIndicator::render() {
    renderTask_.stop();
    if (surface_ == nullptr || view_.width() <= 0 || view_.height() <= 0) {
        return;
    }
    // A whole buffer scale: the compositor takes buffers of whole multiples of the surface size
    // (a fractional scale is drawn at the next whole one and scaled down by the compositor).
    const qreal dpr = std::max(1.0, std::ceil(scene_->effectiveDevicePixelRatio()));
    const QSize pixels(qCeil(view_.width() * dpr), qCeil(view_.height() * dpr));
    if (frame_.size() != pixels) {
        // The software renderer paints only what changed, over what the image already holds, so
        // the image lives as long as its size (a new size repaints everything).
        frame_ = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
        frame_.fill(Qt::transparent);
        frame_.setDevicePixelRatio(dpr);
        scene_->setRenderTarget(QQuickRenderTarget::fromPaintDevice(&frame_));
        needsSync_ = true;
    }
    control_->polishItems();
    control_->beginFrame();
    if (std::exchange(needsSync_, false)) {
        control_->sync();
    }
    control_->render();
    control_->endFrame();

    surface_->place(placement());
    if (const QRegion region = inputRegion(); region != sentInputRegion_) {
        surface_->setInputRegion(region);
        sentInputRegion_ = region;
    }
    surface_->present(frame_);
}

LayerSurface::Placement LayerShellIndicator::placement() const {
    LayerSurface::Placement placement;
    placement.anchor = anchor_;
    placement.size = view_.size();
    const QScreen* screen = IndicatorWindow::targetScreen();
    if (screen == nullptr) {
        return placement;
    }
    // The controllers place the view as on any screen; its distance from the screen's top (or
    // from the top of its usable area) and from the centre are what the compositor is told.
    const QRect frame = screen->geometry();
    const QRect area =
        anchor_ == LayerSurface::Anchor::ScreenTop ? frame : screen->availableGeometry();
    placement.topMargin = std::max(0, view_.y() - area.top());
    const int centredX = area.left() + (area.width() - view_.width()) / 2;
    if (std::abs(view_.x() - centredX) > 1) {
        placement.leftMargin = std::max(0, view_.x() - area.left());
    }
    return placement;
}

QRegion LayerShellIndicator::inputRegion() const {
    QRegion region;
    collectMouseAreas(scene_->contentItem(), region);
    return region & QRect(QPoint(0, 0), view_.size());
}

void LayerShellIndicator::sendMouse(int type, QPointF position, bool buttonDown) {
    const auto eventType = static_cast<QEvent::Type>(type);
    const Qt::MouseButton button = eventType == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(eventType, position, scene_->mapToGlobal(position), button,
                      buttonDown ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(scene_.get(), &event);
}

} // namespace quillo::app
