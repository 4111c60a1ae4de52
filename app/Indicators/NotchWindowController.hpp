#pragma once

#include "app/Indicators/IndicatorSurface.hpp"
#include "app/Indicators/RecordingIndicator.hpp"
#include "app/State/RecordingState.hpp"

#include <QList>
#include <QObject>
#include <QString>
#include <QVariantAnimation>

#include <memory>

class QQuickWindow;

namespace quillo::app {

class IndicatorWindow;

class AppState;

// The band at the top edge (notch mode): a black band hanging from the top centre of the
// screen, 284 x 34 px, whose left wing shows a status dot (three dots while working) and whose
// right wing shows level bars (a spinner while working). Clicks pass through it. The window is
// built once and kept; every show replays the band's entrance.
class NotchWindowController : public QObject, public RecordingIndicator {
    Q_OBJECT
    Q_PROPERTY(Wing leftWing READ leftWing NOTIFY stateChanged)
    Q_PROPERTY(Wing rightWing READ rightWing NOTIFY stateChanged)
    Q_PROPERTY(QList<qreal> barHeights READ barHeights NOTIFY barsChanged)
    Q_PROPERTY(bool translucent READ translucent NOTIFY surfaceChanged)
    Q_PROPERTY(bool reduceMotion READ reduceMotion NOTIFY surfaceChanged)
    // The words recognised so far, while recording (empty otherwise).
    Q_PROPERTY(QString previewText READ previewText NOTIFY previewTextChanged)

public:
    enum class Wing { Empty, Dot, AmberDot, WorkingDots, Bars, Spinner };
    Q_ENUM(Wing)

    static constexpr int totalWidth = 284;
    static constexpr int totalHeight = 34;
    static constexpr qreal cornerRadius = 17;
    static constexpr int barCount = 5;
    static constexpr qreal maxBarHeight = 12;
    static constexpr qreal minBarHeight = 3;
    static constexpr int fadeOutMs = 100;

    explicit NotchWindowController(AppState& appState, QObject* parent = nullptr);
    ~NotchWindowController() override;

    static QList<qreal> barHeightsFor(const RecordingState& state, float level);
    static Wing leftWingFor(const RecordingState& state);
    static Wing rightWingFor(const RecordingState& state);

    void show() override;
    // Fades the band out over 0.1 s, then takes it off the screen.
    void hide() override;
    bool isVisible() const override;

    // The view's window (never shown itself where the band goes on a layer shell).
    QQuickWindow* panel() const;
    IndicatorWindow* indicator() const { return panel_.get(); }
    QString loadError() const { return loadError_; }

    Wing leftWing() const;
    Wing rightWing() const;
    QList<qreal> barHeights() const { return barHeights_; }
    bool translucent() const { return surface_.translucent(); }
    bool reduceMotion() const { return surface_.reduceMotion(); }
    QString previewText() const;

signals:
    void stateChanged();
    void barsChanged();
    void surfaceChanged();
    void previewTextChanged();
    // The band is about to appear: the view replays its entrance.
    void appearing();

private:
    bool ensurePanel();
    void refreshBars();
    void refreshSurface();

    AppState& appState_;
    std::unique_ptr<IndicatorWindow> panel_;
    QString loadError_;
    QList<qreal> barHeights_;
    QVariantAnimation fade_;
    IndicatorSurface surface_;
};

} // namespace quillo::app
