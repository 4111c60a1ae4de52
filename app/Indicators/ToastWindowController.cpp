/*
 * Manages the application's single toast window. The constructor wires a one-shot timer to hide()
 * and a fade animation to the window's opacity. show() replaces the content, places the capsule,
 * fades it in and arms the timer. hide() and undo() start the fade out, and the animation's
 * finished handler hides the window once the opacity has reached zero. place() shapes the window's
 * surface around the capsule and moves it below any rectangle that keepClearOf reported. shared()
 * hands out one instance owned by the application, which is deleted when the event loop ends.
 */
#include "app/Indicators/ToastWindowController.hpp"

#include "app/Indicators/IndicatorWindow.hpp"

#include <QCoreApplication>
#include <QPainterPath>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>

#include <chrono>
#include <cmath>

namespace quillo::app {

ToastWindowController::ToastWindowController(QObject* parent) : QObject(parent) {
    // The function-local static makes the QML registration run once per process, however many
    // controllers are built.
    static const int registered = qmlRegisterUncreatableType<ToastWindowController>(
        "Quillo.Indicators", 1, 0, "ToastWindowController",
        QStringLiteral("made by the application"));
    (void)registered;
    hideTask_.setSingleShot(true);
    connect(&hideTask_, &QTimer::timeout, this, &ToastWindowController::hide);
    fade_.setDuration(fadeMs);
    connect(&fade_, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) { window_->setOpacity(value.toReal()); });
    connect(&fade_, &QVariantAnimation::finished, this, [this] {
        // Only a fade that ended at zero hides the window; a finished fade-in leaves it shown.
        if (window_->opacity() <= 0) {
            window_->hide();
        }
    });
    ensureWindow(); // built now, so a view that cannot load is reported at start
}

ToastWindowController::~ToastWindowController() = default;

QQuickWindow* ToastWindowController::window() const {
    return window_ != nullptr ? &window_->view() : nullptr;
}

ToastWindowController& ToastWindowController::shared() {
    // QPointer becomes null when the instance is deleted at aboutToQuit, so a call after that
    // builds a fresh controller.
    static QPointer<ToastWindowController> instance;
    if (instance == nullptr) {
        auto* application = QCoreApplication::instance();
        instance = new ToastWindowController(application);
        // Its window comes from the QML engine, which the application also owns and may delete
        // first: the toast goes as soon as the event loop ends.
        QObject::connect(application, &QCoreApplication::aboutToQuit, instance,
                         [] { delete instance.data(); });
    }
    return *instance;
}

bool ToastWindowController::ensureWindow() {
    // A failed build is retried on every later show; loadError_ keeps the latest reason.
    if (window_ != nullptr) {
        return true;
    }
    auto window =
        IndicatorWindow::create(QStringLiteral("ToastView"), this, IndicatorWindow::Clicks::Handled,
                                IndicatorWindow::Edge::UsableArea);
    if (!window) {
        loadError_ = window.error();
        return false;
    }
    window_ = std::move(window).value();
    return true;
}

void ToastWindowController::show(const QString& message, std::function<void()> undoAction,
                                 double duration, Kind kind) {
    // Stopped first so the previous toast's timer cannot hide this one early.
    hideTask_.stop();
    message_ = message;
    kind_ = kind;
    currentUndoAction_ = std::move(undoAction);
    // Fixed when the toast is shown; hide() clears the action but leaves this flag set.
    hasUndo_ = static_cast<bool>(currentUndoAction_);
    // Emitted before the window check, so the properties change even when no view could be built.
    emit contentChanged();
    if (!ensureWindow()) {
        return;
    }
    place();
    // A hidden window starts from transparent. A visible one fades from its current opacity, so a
    // toast caught mid fade-out turns back to full.
    if (!window_->isVisible()) {
        window_->setOpacity(0);
        window_->show();
    }
    window_->raise();
    fadeTo(1);
    // NaN, infinity, zero and negative values all fall back to 3 s; for example, 1.5 becomes 1500
    // ms.
    if (!std::isfinite(duration) || duration <= 0) {
        duration = defaultDuration;
    }
    hideTask_.start(std::chrono::milliseconds(std::llround(duration * 1000)));
}

void ToastWindowController::hide() {
    hideTask_.stop();
    currentUndoAction_ = nullptr; // the button stays drawn while the toast fades out
    if (window_ != nullptr && window_->isVisible()) {
        fadeTo(0);
    }
}

void ToastWindowController::undo() {
    // Taken out before it runs: a second click, or a click during the fade, finds nothing.
    auto action = std::exchange(currentUndoAction_, nullptr);
    if (!action) {
        return;
    }
    // The action runs before the fade starts, so anything it shows comes while the toast is still
    // up.
    action();
    hide();
}

bool ToastWindowController::isVisible() const {
    // A window still on screen but fading towards zero already counts as hidden.
    return window_ != nullptr && window_->isVisible() &&
           !(fade_.state() == QAbstractAnimation::Running && fade_.endValue().toReal() <= 0);
}

void ToastWindowController::place() {
    // The capsule sits inside a margin that leaves room for its shadow.
    QQuickWindow& view = window_->view();
    // The capsule is the view minus the shadow margin on each side: a 300×60 view gives a 276×36
    // capsule with corner radius 18.
    const qreal capsuleWidth = view.width() - 2 * shadowMargin;
    const qreal capsuleHeight = view.height() - 2 * shadowMargin;
    QPainterPath capsule;
    capsule.addRoundedRect(QRectF(shadowMargin, shadowMargin, capsuleWidth, capsuleHeight),
                           capsuleHeight / 2, capsuleHeight / 2);
    // The answer from fitSurface becomes the translucent property, and QML is told only when it
    // changes.
    const bool translucent = window_->fitSurface(capsule);
    if (translucent != translucent_) {
        translucent_ = translucent;
        emit surfaceChanged();
    }
    QScreen* screen = IndicatorWindow::targetScreen();
    if (screen == nullptr) {
        return; // stays where it was
    }
    const QRect area = screen->availableGeometry();
    // The capsule is centred horizontally and its lower edge sits 80 px below the area's top: a 36
    // px capsule in an area starting at y 0 gets top 44.
    QRectF toast(area.left() + (area.width() - capsuleWidth) / 2,
                 area.top() + lowerEdgeOffset - capsuleHeight, capsuleWidth, capsuleHeight);
    if (occupied_) {
        // On overlap the toast moves to 8 px below the occupied rectangle: a rectangle with top 50
        // and height 40 puts the toast's top at 98.
        if (const QRect taken = occupied_(); !taken.isEmpty() && toast.intersects(taken)) {
            toast.moveTop(taken.top() + taken.height() + gapBelowIndicator);
        }
    }
    view.setScreen(screen);
    // The window origin is pulled back by the shadow margin, so the capsule itself lands on the
    // computed rectangle.
    view.setPosition(qRound(toast.left() - shadowMargin), qRound(toast.top() - shadowMargin));
}

void ToastWindowController::fadeTo(qreal opacity) {
    fade_.stop();
    // With reduced motion the opacity jumps straight to the target, and this branch does the
    // hiding itself because no animation will finish.
    if (IndicatorWindow::reduceMotion()) {
        window_->setOpacity(opacity);
        if (opacity <= 0) {
            window_->hide();
        }
        return;
    }
    // Starting from the current opacity keeps a reversal smooth, and each fade lasts the full 200
    // ms however short the change.
    fade_.setStartValue(window_->opacity());
    fade_.setEndValue(opacity);
    fade_.start();
}

} // namespace quillo::app
