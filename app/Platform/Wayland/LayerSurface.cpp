/*
 * Shows images made by the caller on a layer-shell overlay surface. create binds the compositor,
 * shm and layer-shell globals and builds the object. The first place sends a commit with no
 * buffer, and the compositor's configure lets commitPending copy the newest image into a free
 * shared-memory buffer and commit it. There are at most two buffers, and one is reused once
 * bufferReleased clears its busy flag; each release or configure retries an image that is waiting.
 * A non-empty input region binds the seat, so pointer events on this surface come back as Qt
 * signals.
 */
#include "app/Platform/Wayland/LayerSurface.hpp"

#include "app/Platform/Wayland/WaylandConnection.hpp"

#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <wlr-layer-shell-unstable-v1-client.h>

#include <cerrno>
#include <cstring>

namespace quillo::app {

namespace {

// Two buffers: the compositor reads one while the next image is written into the other.
constexpr std::size_t maxBuffers = 2;

// Destroys the proxy through the generic wl_proxy call and nulls the pointer, so a second call, or
// a call on a global that was never bound, does nothing.
template <typename T>
void destroyProxy(T*& proxy) {
    if (proxy != nullptr) {
        wl_proxy_destroy(reinterpret_cast<wl_proxy*>(proxy));
        proxy = nullptr;
    }
}

} // namespace

// One wl_shm buffer with its own memory: an image is copied in, then the compositor reads it
// until it releases the buffer.
struct LayerSurface::Buffer {
    // bufferReleased gets only the Buffer as its listener data; this pointer lets it reach the
    // surface and retry an image that is waiting.
    LayerSurface* owner = nullptr;
    wl_buffer* buffer = nullptr;
    // MAP_FAILED, not null, marks memory that is not mapped, which is what mmap returns on
    // failure. The destructor therefore unmaps only what was mapped.
    void* data = MAP_FAILED;
    std::size_t bytes = 0;
    QSize pixelSize;
    // Set on commit and cleared on release. While it is set, the compositor may still read the
    // memory, so it is neither rewritten nor erased by freeBuffer.
    bool busy = false;

    ~Buffer() {
        if (buffer != nullptr) {
            wl_buffer_destroy(buffer);
        }
        if (data != MAP_FAILED) {
            ::munmap(data, bytes);
        }
    }
};

// Any null global stops creation. Those already bound are destroyed here, because no object owns
// them yet.
Expected<std::unique_ptr<LayerSurface>, QString>
LayerSurface::create(std::shared_ptr<WaylandConnection> wayland, const QString& role) {
    if (!wayland) {
        return Unexpected{QStringLiteral("there is no connection to the Wayland compositor")};
    }
    auto* shell =
        static_cast<zwlr_layer_shell_v1*>(wayland->bind(zwlr_layer_shell_v1_interface, 2));
    auto* compositor = static_cast<wl_compositor*>(wayland->bind(wl_compositor_interface, 4));
    auto* shm = static_cast<wl_shm*>(wayland->bind(wl_shm_interface, 1));
    if (shell == nullptr || compositor == nullptr || shm == nullptr) {
        destroyProxy(shell);
        destroyProxy(compositor);
        destroyProxy(shm);
        return Unexpected{QStringLiteral("the Wayland compositor offers no layer shell")};
    }
    std::unique_ptr<LayerSurface> surface{
        new LayerSurface(std::move(wayland), compositor, shm, shell, role)};
    // The flush sends the requests that make the surface and the layer surface. On failure the
    // connection's own message is returned, and the new object is destroyed on return.
    if (!surface->wayland_->flush()) {
        return Unexpected{surface->wayland_->failure()};
    }
    return surface;
}

LayerSurface::LayerSurface(std::shared_ptr<WaylandConnection> wayland, wl_compositor* compositor,
                           wl_shm* shm, zwlr_layer_shell_v1* shell, const QString& role)
    : wayland_(std::move(wayland)), compositor_(compositor), shm_(shm), shell_(shell) {
    // One static listener table serves every instance. `this` is passed as listener data so the
    // static callbacks find their object.
    static constexpr zwlr_layer_surface_v1_listener listener{&LayerSurface::configure,
                                                             &LayerSurface::layerClosed};
    surface_ = wl_compositor_create_surface(compositor_);
    layer_ = zwlr_layer_shell_v1_get_layer_surface(
        shell_, surface_, nullptr, ZWLR_LAYER_SHELL_V1_LAYER_OVERLAY, role.toUtf8().constData());
    zwlr_layer_surface_v1_add_listener(layer_, &listener, this);
    zwlr_layer_surface_v1_set_keyboard_interactivity(layer_, 0);
    // The empty region makes clicks pass through until setInputRegion gives one. Because the
    // region is empty, the seat is not bound yet.
    setInputRegion({});
}

// The pointer and seat go first, then the layer surface before its wl_surface, and the buffers
// before the shm global. The last flush sends the destroy requests now rather than with later
// traffic.
LayerSurface::~LayerSurface() {
    if (pointer_ != nullptr) {
        wl_pointer_destroy(pointer_);
    }
    destroyProxy(seat_);
    if (layer_ != nullptr) {
        zwlr_layer_surface_v1_destroy(layer_);
    }
    if (surface_ != nullptr) {
        wl_surface_destroy(surface_);
    }
    buffers_.clear();
    destroyProxy(shm_);
    destroyProxy(compositor_);
    destroyProxy(shell_);
    (void)wayland_->flush();
}

void LayerSurface::place(const Placement& placement) {
    // An equal placement sends nothing. After the first commit, new placements are only marked as
    // changed and go out with the next image in commitPending.
    if (placement_ == placement) {
        return;
    }
    placement_ = placement;
    placementChanged_ = true;
    if (!placementSent_) {
        // The first commit carries no buffer: the compositor answers it with a configure.
        sendPlacement();
        wl_surface_commit(surface_);
        placementSent_ = true;
        (void)wayland_->flush();
    }
}

// Needs placement_ to be set: place assigns it first, and commitPending checks it. A size of 0
// becomes 1. Only the top edge is anchored, plus the left edge when a left margin is given;
// without a left margin the surface is centred horizontally. An exclusive zone of -1 for ScreenTop
// ignores panels' zones, and 0 keeps the surface clear of them.
void LayerSurface::sendPlacement() {
    const Placement& p = *placement_;
    zwlr_layer_surface_v1_set_size(layer_, static_cast<std::uint32_t>(std::max(1, p.size.width())),
                                   static_cast<std::uint32_t>(std::max(1, p.size.height())));
    std::uint32_t edges = ZWLR_LAYER_SURFACE_V1_ANCHOR_TOP;
    if (p.leftMargin) {
        edges |= ZWLR_LAYER_SURFACE_V1_ANCHOR_LEFT;
    }
    zwlr_layer_surface_v1_set_anchor(layer_, edges);
    zwlr_layer_surface_v1_set_exclusive_zone(layer_, p.anchor == Anchor::ScreenTop ? -1 : 0);
    zwlr_layer_surface_v1_set_margin(layer_, p.topMargin, 0, 0, p.leftMargin.value_or(0));
    placementChanged_ = false;
}

// A new region is built on each call. The compositor copies it at set_input_region, so the
// wl_region is destroyed right away. Each rect is added in surface coordinates.
void LayerSurface::setInputRegion(const QRegion& region) {
    wl_region* input = wl_compositor_create_region(compositor_);
    for (const QRect& rect : region) {
        wl_region_add(input, rect.x(), rect.y(), rect.width(), rect.height());
    }
    wl_surface_set_input_region(surface_, input);
    wl_region_destroy(input);
    // The seat is bound only once a non-empty region is first given, so a surface that never takes
    // input never binds it.
    if (!region.isEmpty()) {
        watchPointer();
    }
    // Applied with the next image's commit.
}

void LayerSurface::present(const QImage& image) {
    pending_ = image;
    commitPending();
}

void LayerSurface::commitPending() {
    // Each of these cases keeps the image waiting. It is retried from configure, from
    // bufferReleased, and on the next present, which replaces it. Once the surface is closed, no
    // image goes out again.
    if (!pending_ || !configured_ || closed_ || !placement_) {
        return;
    }
    // Converted so the bytes match the buffer's premultiplied ARGB8888 layout, 4 bytes a pixel.
    const QImage image = pending_->convertToFormat(QImage::Format_ARGB32_Premultiplied);
    Buffer* buffer = freeBuffer(image.size());
    if (buffer == nullptr) {
        return; // goes when the compositor releases one
    }
    // Cleared only once a buffer is in hand, so an image that finds no free buffer keeps waiting.
    pending_.reset();
    // The copy goes row by row because the buffer rows are packed at width*4 (300 px wide gives
    // 1200 bytes a row), while a QImage row may be longer.
    const auto stride = static_cast<std::size_t>(image.width()) * 4;
    auto* target = static_cast<unsigned char*>(buffer->data);
    for (int row = 0; row < image.height(); ++row) {
        std::memcpy(target + row * stride, image.constScanLine(row), stride);
    }
    // After the first commit, a changed placement goes out in the same commit as the image, so the
    // size and the picture change together.
    if (placementChanged_) {
        sendPlacement();
    }
    // With a ratio of 2, a 200×80 image shows as 100×40 logical pixels. Fractional ratios are
    // rounded, and anything that rounds below 1 becomes 1.
    const int scale = std::max(1, qRound(image.devicePixelRatio()));
    wl_surface_set_buffer_scale(surface_, scale);
    wl_surface_attach(surface_, buffer->buffer, 0, 0);
    // Damage is given in buffer pixels, so the whole image is marked whatever the scale.
    wl_surface_damage_buffer(surface_, 0, 0, image.width(), image.height());
    wl_surface_commit(surface_);
    buffer->busy = true;
    // Stays set until layerClosed clears it.
    shown_ = true;
    (void)wayland_->flush();
}

// Example: a 400×60 image arrives while both buffers are busy at another size. Nothing is erased,
// and null is returned. Once one buffer is released, the next call erases it and makes a 400×60
// buffer. A free buffer of the right size is reused, and an empty size always gives null.
LayerSurface::Buffer* LayerSurface::freeBuffer(QSize pixelSize) {
    // Buffers of another size are of no more use once the compositor has let go of them.
    std::erase_if(buffers_, [&](const std::unique_ptr<Buffer>& b) {
        return !b->busy && b->pixelSize != pixelSize;
    });
    for (const auto& buffer : buffers_) {
        if (!buffer->busy) {
            return buffer.get();
        }
    }
    if (buffers_.size() >= maxBuffers || pixelSize.isEmpty()) {
        return nullptr;
    }
    auto buffer = std::make_unique<Buffer>();
    buffer->owner = this;
    buffer->pixelSize = pixelSize;
    const int stride = pixelSize.width() * 4;
    buffer->bytes = static_cast<std::size_t>(stride) * static_cast<std::size_t>(pixelSize.height());
    // The memory is an anonymous memfd sized to the image. It is mapped shared here and handed to
    // the compositor through the pool.
    const int fd = ::memfd_create("quillo-indicator", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(buffer->bytes)) != 0) {
        qWarning("Quillo: cannot make a buffer for the indicator (%s)", std::strerror(errno));
        if (fd >= 0) {
            ::close(fd);
        }
        return nullptr;
    }
    buffer->data = ::mmap(nullptr, buffer->bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (buffer->data == MAP_FAILED) {
        qWarning("Quillo: cannot map a buffer for the indicator (%s)", std::strerror(errno));
        ::close(fd);
        return nullptr;
    }
    wl_shm_pool* pool = wl_shm_create_pool(shm_, fd, static_cast<std::int32_t>(buffer->bytes));
    buffer->buffer = wl_shm_pool_create_buffer(pool, 0, pixelSize.width(), pixelSize.height(),
                                               stride, WL_SHM_FORMAT_ARGB8888);
    // The pool and the fd can go now: the wl_buffer keeps the pool's memory alive for the
    // compositor, and the mapping keeps it here.
    wl_shm_pool_destroy(pool);
    ::close(fd);
    static constexpr wl_buffer_listener listener{&LayerSurface::bufferReleased};
    // Each buffer is its own listener data, so a release marks just that buffer as free.
    wl_buffer_add_listener(buffer->buffer, &listener, buffer.get());
    buffers_.push_back(std::move(buffer));
    return buffers_.back().get();
}

void LayerSurface::configure(void* data, zwlr_layer_surface_v1* layer, std::uint32_t serial,
                             std::uint32_t /*width*/, std::uint32_t /*height*/) {
    // The size asked for is kept: the surface is anchored to one edge only, so the compositor
    // never imposes one.
    auto* self = static_cast<LayerSurface*>(data);
    // Acknowledged before any later commit. The first configure opens the way for commitPending,
    // and later ones only retry an image that is waiting.
    zwlr_layer_surface_v1_ack_configure(layer, serial);
    self->configured_ = true;
    self->commitPending();
}

// Closing is final: commitPending refuses every later image, and the object stays until its owner
// destroys it.
void LayerSurface::layerClosed(void* data, zwlr_layer_surface_v1* /*layer*/) {
    auto* self = static_cast<LayerSurface*>(data);
    self->closed_ = true;
    self->shown_ = false;
    emit self->closed();
}

void LayerSurface::bufferReleased(void* data, wl_buffer* /*buffer*/) {
    auto* buffer = static_cast<Buffer*>(data);
    buffer->busy = false;
    buffer->owner->commitPending(); // an image may be waiting for it
}

void LayerSurface::watchPointer() {
    if (seat_ != nullptr) {
        return;
    }
    seat_ = static_cast<wl_seat*>(wayland_->bind(wl_seat_interface, 1));
    if (seat_ == nullptr) {
        return; // no seat: nothing can click
    }
    // Only the capabilities entry is set; the name event does not exist at version 1 of the seat.
    static constexpr wl_seat_listener listener{&LayerSurface::seatCapabilities, nullptr};
    wl_seat_add_listener(seat_, &listener, this);
}

// Called once after binding and again when the seat gains or loses a pointer. The wl_pointer is
// made or destroyed to match, and losing it also forgets whether the pointer was inside.
void LayerSurface::seatCapabilities(void* data, wl_seat* seat, std::uint32_t capabilities) {
    auto* self = static_cast<LayerSurface*>(data);
    const bool hasPointer = (capabilities & WL_SEAT_CAPABILITY_POINTER) != 0;
    if (hasPointer && self->pointer_ == nullptr) {
        static constexpr wl_pointer_listener listener{
            &LayerSurface::pointerEnter, &LayerSurface::pointerLeave, &LayerSurface::pointerMotion,
            &LayerSurface::pointerButtonEvent, &LayerSurface::pointerAxis,
            // Events of later versions: the seat is bound at version 1.
            nullptr, nullptr, nullptr, nullptr, nullptr};
        self->pointer_ = wl_seat_get_pointer(seat);
        wl_pointer_add_listener(self->pointer_, &listener, self);
    } else if (!hasPointer && self->pointer_ != nullptr) {
        wl_pointer_destroy(self->pointer_);
        self->pointer_ = nullptr;
        self->pointerInside_ = false;
    }
}

void LayerSurface::pointerEnter(void* data, wl_pointer* /*pointer*/, std::uint32_t /*serial*/,
                                wl_surface* surface, std::int32_t x, std::int32_t y) {
    auto* self = static_cast<LayerSurface*>(data);
    // A seat's pointer reports enter and leave for every surface of the client, so events for
    // other surfaces are ignored. Positions arrive as wl_fixed in surface coordinates.
    if (surface != self->surface_) {
        return;
    }
    self->pointerInside_ = true;
    self->pointerPosition_ = {wl_fixed_to_double(x), wl_fixed_to_double(y)};
    emit self->pointerMoved(self->pointerPosition_);
}

void LayerSurface::pointerLeave(void* data, wl_pointer* /*pointer*/, std::uint32_t /*serial*/,
                                wl_surface* surface) {
    auto* self = static_cast<LayerSurface*>(data);
    // pointerLeft is emitted only after a matching enter, so no leave is reported without one.
    if (surface != self->surface_ || !self->pointerInside_) {
        return;
    }
    self->pointerInside_ = false;
    emit self->pointerLeft();
}

void LayerSurface::pointerMotion(void* data, wl_pointer* /*pointer*/, std::uint32_t /*time*/,
                                 std::int32_t x, std::int32_t y) {
    auto* self = static_cast<LayerSurface*>(data);
    // Motion events name no surface, so the inside flag keeps out motion over this client's other
    // surfaces.
    if (!self->pointerInside_) {
        return;
    }
    self->pointerPosition_ = {wl_fixed_to_double(x), wl_fixed_to_double(y)};
    emit self->pointerMoved(self->pointerPosition_);
}

void LayerSurface::pointerButtonEvent(void* data, wl_pointer* /*pointer*/, std::uint32_t /*serial*/,
                                      std::uint32_t /*time*/, std::uint32_t button,
                                      std::uint32_t state) {
    auto* self = static_cast<LayerSurface*>(data);
    // Only the left button counts. Press and release both emit, with the last known position,
    // since button events carry none.
    if (!self->pointerInside_ || button != BTN_LEFT) {
        return;
    }
    emit self->pointerButton(self->pointerPosition_, state == WL_POINTER_BUTTON_STATE_PRESSED);
}

// Scrolling is received and dropped; the listener table still needs a function for it.
void LayerSurface::pointerAxis(void* /*data*/, wl_pointer* /*pointer*/, std::uint32_t /*time*/,
                               std::uint32_t /*axis*/, std::int32_t /*value*/) {}

} // namespace quillo::app
