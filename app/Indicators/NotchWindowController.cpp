/*
 * Drives the notch band by turning AppState's recording state, audio level and live preview text
 * into QML properties and their change signals. It owns the band's IndicatorWindow, which is built
 * on construction and kept afterwards. show places the band at the top centre of the screen's full
 * geometry, fits its shape and emits appearing before showing it. hide runs a QVariantAnimation
 * from opacity 1 to 0 whose end hides the window, or hides at once when reduced motion is asked
 * for.
 */
#include "app/Indicators/NotchWindowController.hpp"

#include "app/Indicators/IndicatorWindow.hpp"
#include "app/Indicators/LevelBars.hpp"
#include "app/State/AppState.hpp"

#include <QPainterPath>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QScreen>

namespace quillo::app {

NotchWindowController::NotchWindowController(AppState& appState, QObject* parent)
    : QObject(parent), appState_(appState) {
    // The view compares the wings with this type's enumeration.
    static const int registered = qmlRegisterUncreatableType<NotchWindowController>(
        "Quillo.Indicators", 1, 0, "NotchWindowController",
        QStringLiteral("made by the application"));
    (void)registered;
    // One state change feeds both wings and the bars, because the bars go flat as soon as
    // recording stops.
    connect(&appState_, &AppState::recordingStateChanged, this, [this] {
        emit stateChanged();
        refreshBars();
    });
    connect(&appState_, &AppState::audioLevelChanged, this, &NotchWindowController::refreshBars);
    connect(&appState_, &AppState::livePreviewTextChanged, this,
            &NotchWindowController::previewTextChanged);
    connect(&appState_, &AppState::recordingStateChanged, this,
            &NotchWindowController::previewTextChanged);
    // Seeded here so the view's first read of barHeights matches the current state without waiting
    // for a signal.
    barHeights_ = barHeightsFor(appState_.recordingState(), appState_.audioLevel());

    fade_.setDuration(fadeOutMs);
    fade_.setEasingCurve(QEasingCurve::InQuad);
    fade_.setStartValue(1.0);
    fade_.setEndValue(0.0);
    // Each step of the fade sets the panel's opacity; the fade starts only from hide, which
    // returns early while panel_ is null.
    connect(&fade_, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) { panel_->setOpacity(value.toReal()); });
    connect(&fade_, &QVariantAnimation::finished, this, [this] { panel_->hide(); });
    ensurePanel(); // built now, so a view that cannot load is reported at start
}

NotchWindowController::~NotchWindowController() = default;

QQuickWindow* NotchWindowController::panel() const {
    return panel_ != nullptr ? &panel_->view() : nullptr;
}

QList<qreal> NotchWindowController::barHeightsFor(const RecordingState& state, float level) {
    // Bar i is 3 + (0.65 + 0.35·sin(0.9·i))·9·level; at level 1, bar 0 is 3 + 0.65·9 = 8.85 and
    // bar 2 is about 3 + 0.99·9 ≈ 11.9.
    static constexpr LevelBars bars{barCount, minBarHeight, maxBarHeight, 0.65, 0.35, 0.9};
    return state.isRecording() ? bars.heights(level) : bars.flat(barCount);
}

// A locked recording gets the amber dot; idle and every kind not listed leave the wing empty.
NotchWindowController::Wing NotchWindowController::leftWingFor(const RecordingState& state) {
    switch (state.kind()) {
    case RecordingState::Kind::Recording:
        return state.locked() ? Wing::AmberDot : Wing::Dot;
    case RecordingState::Kind::Transcribing:
    case RecordingState::Kind::Processing:
        return Wing::WorkingDots;
    default:
        return Wing::Empty;
    }
}

NotchWindowController::Wing NotchWindowController::rightWingFor(const RecordingState& state) {
    switch (state.kind()) {
    case RecordingState::Kind::Recording:
        return Wing::Bars;
    case RecordingState::Kind::Transcribing:
    case RecordingState::Kind::Processing:
        return Wing::Spinner;
    default:
        return Wing::Empty;
    }
}

NotchWindowController::Wing NotchWindowController::leftWing() const {
    return leftWingFor(appState_.recordingState());
}

NotchWindowController::Wing NotchWindowController::rightWing() const {
    return rightWingFor(appState_.recordingState());
}

void NotchWindowController::refreshBars() {
    auto heights = barHeightsFor(appState_.recordingState(), appState_.audioLevel());
    // barsChanged fires only on a real change, so the level updates that arrive while idle, where
    // the bars stay flat, send nothing to the view.
    if (heights != barHeights_) {
        barHeights_ = std::move(heights);
        emit barsChanged();
    }
}

// Creates the window at most once; after a failure loadError_ holds the reason and each later show
// tries again.
bool NotchWindowController::ensurePanel() {
    if (panel_ != nullptr) {
        return true;
    }
    auto window = IndicatorWindow::create(QStringLiteral("NotchOverlayView"), this,
                                          IndicatorWindow::Clicks::PassThrough,
                                          IndicatorWindow::Edge::ScreenTop);
    if (!window) {
        loadError_ = window.error();
        return false;
    }
    panel_ = std::move(window).value();
    return true;
}

void NotchWindowController::refreshSurface() {
    // Square upper corners against the screen edge, rounded lower ones.
    QPainterPath band;
    const qreal w = totalWidth;
    const qreal h = totalHeight;
    const qreal r = cornerRadius;
    // With w 284, h 34 and r 17, h - 2r is 0, so each lower corner is a quarter circle of radius
    // 17 spanning half the band's height.
    band.moveTo(0, 0);
    band.lineTo(w, 0);
    band.lineTo(w, h - r);
    band.arcTo(w - 2 * r, h - 2 * r, 2 * r, 2 * r, 0, -90);
    band.lineTo(r, h);
    band.arcTo(0, h - 2 * r, 2 * r, 2 * r, -90, -90);
    band.closeSubpath();
    // surfaceChanged is emitted only when fit returns true; it also notifies translucent and
    // reduceMotion to the view.
    if (surface_.fit(*panel_, band)) {
        emit surfaceChanged();
    }
}

void NotchWindowController::show() {
    if (!ensurePanel()) {
        return;
    }
    fade_.stop(); // a hide still fading out must not take the new band away when it ends
    // The full screen, not its usable area: the band's top edge is the screen's top edge.
    if (QScreen* screen = IndicatorWindow::targetScreen()) {
        const QRect frame = screen->geometry();
        panel_->view().setScreen(screen);
        // On a 1920 px wide screen at x 0 the band goes to x = (1920 - 284) / 2 = 818, flush with
        // the top.
        panel_->view().setPosition(frame.left() + (frame.width() - totalWidth) / 2, frame.top());
    }
    refreshSurface();
    // appearing precedes show so the view can reset its entrance, and opacity goes back to 1
    // because a stopped fade may have left it part way down.
    emit appearing();
    panel_->setOpacity(1.0);
    panel_->show();
}

void NotchWindowController::hide() {
    if (panel_ == nullptr || !panel_->isVisible()) {
        return;
    }
    // Reduced motion skips the fade and takes the band off at once.
    if (surface_.reduceMotion()) {
        panel_->hide();
        return;
    }
    // A hide while a fade is already running leaves that fade as it is.
    if (fade_.state() != QAbstractAnimation::Running) {
        fade_.start();
    }
}

bool NotchWindowController::isVisible() const {
    // A band that is fading out already counts as hidden.
    return panel_ != nullptr && panel_->isVisible() && fade_.state() != QAbstractAnimation::Running;
}

// recordingStateChanged also emits previewTextChanged, so the text clears as soon as recording
// ends.
QString NotchWindowController::previewText() const {
    return appState_.recordingState().isRecording() ? appState_.livePreviewText() : QString();
}

} // namespace quillo::app
