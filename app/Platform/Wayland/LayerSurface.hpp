#pragma once

#include "base/Expected.hpp"

#include <QImage>
#include <QObject>
#include <QPointF>
#include <QRegion>
#include <QSize>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

struct wl_buffer;
struct wl_compositor;
struct wl_pointer;
struct wl_seat;
struct wl_shm;
struct wl_surface;
struct zwlr_layer_shell_v1;
struct zwlr_layer_surface_v1;

namespace quillo::app {

class WaylandConnection;

// A surface on the compositor's overlay layer, drawn from images Quillo renders itself: how an
// indicator shows above every window on a Wayland desktop without being a window the compositor
// places, tiles or focuses. It never takes the keyboard; the pointer reaches it only inside its
// input region (empty at first, so clicks fall through to what lies below). One object is one
// showing: destroying it takes the surface off the screen.
class LayerSurface : public QObject {
    Q_OBJECT

public:
    enum class Anchor {
        UsableTop, // below the top edge of the output's usable area (panels stay clear)
        ScreenTop, // from the output's very top edge, over any panel
    };
    // On the output the compositor chooses (the one the user works on): centred horizontally,
    // or `leftMargin` from its left edge.
    struct Placement {
        Anchor anchor = Anchor::UsableTop;
        int topMargin = 0;
        std::optional<int> leftMargin;
        QSize size; // surface coordinates (logical pixels)
        friend bool operator==(const Placement&, const Placement&) = default;
    };

    // Fails when the compositor offers no layer shell, or the connection is broken.
    static Expected<std::unique_ptr<LayerSurface>, QString>
    create(std::shared_ptr<WaylandConnection> wayland, const QString& role);
    ~LayerSurface() override;
    LayerSurface(const LayerSurface&) = delete;
    LayerSurface& operator=(const LayerSurface&) = delete;

    // Where the surface goes; sent with the next image.
    void place(const Placement& placement);
    // Where the pointer reaches the surface (surface coordinates).
    void setInputRegion(const QRegion& region);
    // Shows `image` (its device pixel ratio is the buffer scale). Before the compositor has
    // configured the surface, or while every buffer is still being read, the newest image
    // waits and goes as soon as it can.
    void present(const QImage& image);

    // The compositor has shown the surface's first image.
    bool isShown() const { return shown_; }

signals:
    void pointerMoved(QPointF position);
    void pointerButton(QPointF position, bool pressed);
    void pointerLeft();
    // The compositor took the surface away (its output went): it shows nothing more.
    void closed();

private:
    struct Buffer;

    LayerSurface(std::shared_ptr<WaylandConnection> wayland, wl_compositor* compositor, wl_shm* shm,
                 zwlr_layer_shell_v1* shell, const QString& role);
    void sendPlacement();
    Buffer* freeBuffer(QSize pixelSize);
    void commitPending();
    void watchPointer();

    static void configure(void* data, zwlr_layer_surface_v1* layer, std::uint32_t serial,
                          std::uint32_t width, std::uint32_t height);
    static void layerClosed(void* data, zwlr_layer_surface_v1* layer);
    static void bufferReleased(void* data, wl_buffer* buffer);
    static void seatCapabilities(void* data, wl_seat* seat, std::uint32_t capabilities);
    static void pointerEnter(void* data, wl_pointer* pointer, std::uint32_t serial,
                             wl_surface* surface, std::int32_t x, std::int32_t y);
    static void pointerLeave(void* data, wl_pointer* pointer, std::uint32_t serial,
                             wl_surface* surface);
    static void pointerMotion(void* data, wl_pointer* pointer, std::uint32_t time, std::int32_t x,
                              std::int32_t y);
    static void pointerButtonEvent(void* data, wl_pointer* pointer, std::uint32_t serial,
                                   std::uint32_t time, std::uint32_t button, std::uint32_t state);
    static void pointerAxis(void* data, wl_pointer* pointer, std::uint32_t time, std::uint32_t axis,
                            std::int32_t value);

    std::shared_ptr<WaylandConnection> wayland_;
    wl_compositor* compositor_ = nullptr;
    wl_shm* shm_ = nullptr;
    zwlr_layer_shell_v1* shell_ = nullptr;
    wl_surface* surface_ = nullptr;
    zwlr_layer_surface_v1* layer_ = nullptr;
    wl_seat* seat_ = nullptr;
    wl_pointer* pointer_ = nullptr;
    std::vector<std::unique_ptr<Buffer>> buffers_;
    std::optional<Placement> placement_;
    bool placementSent_ = false;
    bool placementChanged_ = false;
    bool configured_ = false;
    bool shown_ = false;
    bool closed_ = false;
    std::optional<QImage> pending_;
    bool pointerInside_ = false;
    QPointF pointerPosition_;
};

} // namespace quillo::app
