#pragma once

#include "app/Platform/Wayland/LayerSurface.hpp"

#include <QImage>
#include <QObject>
#include <QRegion>
#include <QTimer>

#include <memory>

class QQuickRenderControl;
class QQuickWindow;

namespace quillo::app {

class WaylandConnection;

// An indicator view shown on the compositor's overlay layer rather than as a window: on Wayland,
// Qt can only make windows the compositor places, tiles and focuses. The view's items are drawn
// off screen by Qt Quick's software renderer into the images of a LayerSurface, only while it
// is shown and only when something in the view changed. The view's own window keeps its
// properties, size and position (a place on the screen Qt reports, turned into margins on the
// output) but is never shown. Pointer input over the view's mouse areas goes back into the view,
// so its buttons work and the capsule can be dragged; everything else lets clicks through.
// Needs Qt Quick's software backend (QQuickWindow::setGraphicsApi before the first window).
class LayerShellIndicator : public QObject {
    Q_OBJECT

public:
    LayerShellIndicator(QQuickWindow& view, LayerSurface::Anchor anchor,
                        std::shared_ptr<WaylandConnection> wayland);
    ~LayerShellIndicator() override;

    // Puts the view on the screen; false (with the reason logged once) when the compositor
    // refuses the surface.
    bool show();
    void hide();
    bool isVisible() const { return surface_ != nullptr; }
    void setOpacity(qreal opacity);
    qreal opacity() const;

    // The off-screen window now holding the view's items (for events and captures).
    QQuickWindow& scene() { return *scene_; }
    // The last image sent to the compositor.
    const QImage& frame() const { return frame_; }

private:
    void scheduleRender(bool sync);
    void render();
    void resizeScene();
    LayerSurface::Placement placement() const;
    QRegion inputRegion() const;
    void sendMouse(int type, QPointF position, bool buttonDown);

    QQuickWindow& view_;
    LayerSurface::Anchor anchor_;
    std::shared_ptr<WaylandConnection> wayland_;
    std::unique_ptr<QQuickRenderControl> control_;
    std::unique_ptr<QQuickWindow> scene_; // after control_: goes first
    std::unique_ptr<LayerSurface> surface_;
    QImage frame_;
    QRegion sentInputRegion_;
    QTimer renderTask_;
    bool needsSync_ = true;
    bool buttonDown_ = false;
    bool failureLogged_ = false;
};

} // namespace quillo::app
