#pragma once

#include <QObject>
#include <QRect>
#include <QString>
#include <QTimer>
#include <QVariantAnimation>

#include <functional>
#include <memory>

class QQuickWindow;

namespace quillo::app {

class IndicatorWindow;

// Short messages in a dark capsule whose lower edge sits 80 px below the top of the screen's
// usable area: they fade in, stay for their time and fade out, optionally offering "Undo". One
// toast at a time: a new one replaces the one on screen and gets its own full time. The window
// is built once and kept.
class ToastWindowController : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString message READ message NOTIFY contentChanged)
    Q_PROPERTY(bool hasUndo READ hasUndo NOTIFY contentChanged)
    Q_PROPERTY(Kind kind READ kind NOTIFY contentChanged)
    Q_PROPERTY(bool translucent READ translucent NOTIFY surfaceChanged)

public:
    // What the icon says: done (a green check), a notice (amber) or a failure (red).
    enum class Kind { Confirmation, Notice, Error };
    Q_ENUM(Kind)

    static constexpr double defaultDuration = 3.0; // seconds
    static constexpr int fadeMs = 200;
    static constexpr int lowerEdgeOffset = 80; // below the top of the usable area
    // Room around the capsule for its shadow (radius 8, 4 px down).
    static constexpr int shadowMargin = 12;
    static constexpr int gapBelowIndicator = 8;

    explicit ToastWindowController(QObject* parent = nullptr);
    ~ToastWindowController() override;

    // The application's one toast window, made on first use and owned by the application.
    static ToastWindowController& shared();

    // Shows `message` for `duration` seconds (a duration that is not a positive number means
    // the default). With an undo action the toast offers "Undo", which runs it once and fades
    // the toast out.
    void show(const QString& message, std::function<void()> undoAction = {},
              double duration = defaultDuration, Kind kind = Kind::Confirmation);
    // Fades the toast out now.
    void hide();
    // A window the toast must not cover (the recording indicator, which sits where toasts go):
    // while `occupied` gives a rectangle, the toast goes just below it.
    void keepClearOf(std::function<QRect()> occupied) { occupied_ = std::move(occupied); }
    // What the "Undo" button does: runs the action (once) and fades the toast out.
    Q_INVOKABLE void undo();

    bool isVisible() const;
    // The view's window (never shown itself where the toast goes on a layer shell).
    QQuickWindow* window() const;
    IndicatorWindow* indicator() const { return window_.get(); }
    QString loadError() const { return loadError_; }

    QString message() const { return message_; }
    bool hasUndo() const { return hasUndo_; }
    Kind kind() const { return kind_; }
    bool translucent() const { return translucent_; }

signals:
    void contentChanged();
    void surfaceChanged();

private:
    bool ensureWindow();
    void place();
    void fadeTo(qreal opacity);

    std::unique_ptr<IndicatorWindow> window_;
    QString loadError_;
    QString message_;
    Kind kind_ = Kind::Confirmation;
    std::function<void()> currentUndoAction_;
    bool hasUndo_ = false; // the toast on screen shows "Undo"
    std::function<QRect()> occupied_;
    QTimer hideTask_;
    QVariantAnimation fade_;
    bool translucent_ = true;
};

} // namespace quillo::app
