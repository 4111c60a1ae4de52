#pragma once

#include "app/Indicators/IndicatorSurface.hpp"
#include "app/Indicators/RecordingIndicator.hpp"
#include "app/State/RecordingState.hpp"

#include <QList>
#include <QObject>
#include <QString>

#include <memory>

class QQuickWindow;

namespace quillo::app {

class AppState;
class IndicatorWindow;

// The floating capsule: centred 50 px below the top of the usable area of the screen, it shows
// level bars while recording, an amber pulsing dot when the recording is locked on and a
// spinning asterisk while the recording is transcribed or formatted. The window is built once
// and kept; OverlayView draws it from the properties below.
class OverlayWindowController : public QObject, public RecordingIndicator {
    Q_OBJECT
    Q_PROPERTY(QList<qreal> barHeights READ barHeights NOTIFY barsChanged)
    Q_PROPERTY(bool showsLockedDot READ showsLockedDot NOTIFY stateChanged)
    Q_PROPERTY(bool showsSpinner READ showsSpinner NOTIFY stateChanged)
    Q_PROPERTY(bool translucent READ translucent NOTIFY surfaceChanged)
    Q_PROPERTY(bool reduceMotion READ reduceMotion NOTIFY surfaceChanged)
    // The words recognised so far, while recording (empty otherwise).
    Q_PROPERTY(QString previewText READ previewText NOTIFY previewTextChanged)

public:
    static constexpr int recordingBarCount = 13;
    static constexpr int transcribingBarCount = 3;
    static constexpr qreal maxBarHeight = 16;
    static constexpr qreal minBarHeight = 3;
    static constexpr int topOffset = 50; // below the top of the screen's usable area

    explicit OverlayWindowController(AppState& appState, QObject* parent = nullptr);
    ~OverlayWindowController() override;

    // The bars for a state and input level (0 silence, 1 full scale): a fixed wavy profile that
    // rises and falls with the level while recording, flat otherwise.
    static QList<qreal> barHeightsFor(const RecordingState& state, float level);

    void show() override;
    void hide() override;
    bool isVisible() const override;

    // Centres the window (whose size follows its content) near the top of the target screen.
    void positionPanel();

    // The view's window (never shown itself where the indicator goes on a layer shell).
    QQuickWindow* panel() const;
    IndicatorWindow* indicator() const { return panel_.get(); }
    // Why the view could not be built (empty when it was).
    QString loadError() const { return loadError_; }

    QList<qreal> barHeights() const { return barHeights_; }
    bool showsLockedDot() const;
    bool showsSpinner() const;
    bool translucent() const { return surface_.translucent(); }
    bool reduceMotion() const { return surface_.reduceMotion(); }
    QString previewText() const;

signals:
    void barsChanged();
    void stateChanged();
    void surfaceChanged();
    void previewTextChanged();

private:
    void refreshBars();
    void refreshSurface();

    AppState& appState_;
    std::unique_ptr<IndicatorWindow> panel_;
    QString loadError_;
    QList<qreal> barHeights_;
    int shownWidth_ = 0;
    IndicatorSurface surface_;
};

} // namespace quillo::app
