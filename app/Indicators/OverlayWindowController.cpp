/*
 * Drives the capsule indicator by mapping AppState's recording state, audio level and preview text
 * into QML properties, as the notch band does. The window is created once in the constructor; if
 * that fails, loadError_ keeps the reason and show and hide do nothing, with no later retry. Each
 * show re-centres the capsule on the target screen's usable area, topOffset below its top, and
 * refits the rounded shape. While shown, width changes shift the window so its centre stays put.
 */
#include "app/Indicators/OverlayWindowController.hpp"

#include "app/Indicators/IndicatorWindow.hpp"
#include "app/Indicators/LevelBars.hpp"
#include "app/State/AppState.hpp"

#include <QPainterPath>
#include <QQuickWindow>
#include <QScreen>

namespace quillo::app {

OverlayWindowController::OverlayWindowController(AppState& appState, QObject* parent)
    : QObject(parent), appState_(appState) {
    connect(&appState_, &AppState::recordingStateChanged, this, [this] {
        emit stateChanged();
        refreshBars();
    });
    connect(&appState_, &AppState::audioLevelChanged, this, &OverlayWindowController::refreshBars);
    connect(&appState_, &AppState::livePreviewTextChanged, this,
            &OverlayWindowController::previewTextChanged);
    connect(&appState_, &AppState::recordingStateChanged, this,
            &OverlayWindowController::previewTextChanged);
    barHeights_ = barHeightsFor(appState_.recordingState(), appState_.audioLevel());
    auto window = IndicatorWindow::create(QStringLiteral("OverlayView"), this,
                                          IndicatorWindow::Clicks::Handled,
                                          IndicatorWindow::Edge::UsableArea);
    if (window) {
        panel_ = std::move(window).value();
        // The capsule grows and shrinks about its centre (the locked dot appears while it is up).
        connect(&panel_->view(), &QWindow::widthChanged, this, [this](int width) {
            // Growing from 120 to 140 px moves x left by 10, keeping the centre where it was.
            if (panel_->isVisible()) {
                QQuickWindow& view = panel_->view();
                view.setX(view.x() - (width - shownWidth_) / 2);
                refreshSurface(); // the shape follows the new width
            }
            // Updated while hidden too, so the next growth is measured from the latest width.
            shownWidth_ = width;
        });
        positionPanel();
    } else {
        loadError_ = window.error();
    }
}

OverlayWindowController::~OverlayWindowController() = default;

QQuickWindow* OverlayWindowController::panel() const {
    return panel_ != nullptr ? &panel_->view() : nullptr;
}

QList<qreal> OverlayWindowController::barHeightsFor(const RecordingState& state, float level) {
    // Bar i follows minBarHeight + (0.7 + 0.3·sin(0.7·i))·(max - min)·level; at level 0 every bar
    // is minBarHeight.
    static constexpr LevelBars bars{recordingBarCount, minBarHeight, maxBarHeight, 0.7, 0.3, 0.7};
    if (state.isRecording()) {
        return bars.heights(level);
    }
    const auto kind = state.kind();
    const bool working =
        kind == RecordingState::Kind::Transcribing || kind == RecordingState::Kind::Processing;
    // Transcribing and processing show transcribingBarCount flat bars; other states not recording
    // show recordingBarCount.
    return bars.flat(working ? transcribingBarCount : recordingBarCount);
}

bool OverlayWindowController::showsLockedDot() const {
    const auto state = appState_.recordingState();
    return state.isRecording() && state.locked();
}

bool OverlayWindowController::showsSpinner() const {
    const auto kind = appState_.recordingState().kind();
    return kind == RecordingState::Kind::Transcribing || kind == RecordingState::Kind::Processing;
}

void OverlayWindowController::refreshBars() {
    auto heights = barHeightsFor(appState_.recordingState(), appState_.audioLevel());
    if (heights != barHeights_) {
        barHeights_ = std::move(heights);
        emit barsChanged();
    }
}

void OverlayWindowController::refreshSurface() {
    if (panel_ == nullptr) {
        return;
    }
    QPainterPath capsule;
    const QRectF rect(0, 0, panel_->view().width(), panel_->view().height());
    // A corner radius of half the height makes both ends semicircles.
    capsule.addRoundedRect(rect, rect.height() / 2, rect.height() / 2);
    if (surface_.fit(*panel_, capsule)) {
        emit surfaceChanged();
    }
}

void OverlayWindowController::positionPanel() {
    QScreen* screen = IndicatorWindow::targetScreen();
    // Without a screen or window nothing moves, so a show still appears where it last was.
    if (panel_ == nullptr || screen == nullptr) {
        return; // keeps its last size and place
    }
    // The root window follows its content's size through bindings, so it is current here.
    const QRect area = screen->availableGeometry();
    QQuickWindow& view = panel_->view();
    view.setScreen(screen);
    // A usable area starting at x 0, 1920 px wide, with a 200 px view gives x = 860.
    view.setPosition(area.left() + (area.width() - view.width()) / 2, area.top() + topOffset);
    // The window system confirms a new size later; that confirmation is no growth.
    shownWidth_ = view.width();
}

void OverlayWindowController::show() {
    if (panel_ == nullptr) {
        return;
    }
    // Placed on every show so the capsule follows the screen holding the pointer, and refitted
    // after that for its current size.
    positionPanel();
    refreshSurface();
    panel_->show();
}

void OverlayWindowController::hide() {
    if (panel_ != nullptr && panel_->isVisible()) {
        panel_->hide();
    }
}

bool OverlayWindowController::isVisible() const {
    return panel_ != nullptr && panel_->isVisible();
}

QString OverlayWindowController::previewText() const {
    return appState_.recordingState().isRecording() ? appState_.livePreviewText() : QString();
}

} // namespace quillo::app
