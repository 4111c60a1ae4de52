/*
 * Implements the clipboard over a Wayland data-control protocol, trying the ext protocol first and
 * the wlr one second. A macro maps each protocol's generated calls onto one set of names, so a
 * single template board drives either protocol. The board binds the manager, gets a device for the
 * seat and does one roundtrip so the compositor's current offers arrive. Device events then record
 * each offer's MIME types and track which offer is the selection and which is the primary
 * selection. Reading asks the chosen offer to write into a pipe and waits a bounded time; writing
 * creates a source that announces every text type and serves its bytes through PipeWriter whenever
 * an application pastes.
 */
#include "app/Platform/Clipboard/DataControlClipboard.hpp"

#include "app/Platform/Clipboard/PipeTransfer.hpp"
#include "app/Platform/Wayland/WaylandConnection.hpp"

#include <QByteArray>
#include <QObject>
#include <QTimer>
#include <QtDebug>

#include <ext-data-control-v1-client.h>
#include <fcntl.h>
#include <unistd.h>
#include <wayland-client.h>
#include <wlr-data-control-unstable-v1-client.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace quillo::app {

namespace {

// A pasting application that stops sending gets no more than this wait.
constexpr std::chrono::milliseconds readLimit{1000};

// Picks the first entry of clipboardTextTypes that the offer lists, so the order of preference
// comes from that array and not from the offer. For example, an offer of {"TEXT", "text/plain"}
// yields "text/plain". Returns null when none of the offered types is text.
const char* preferredTextType(const std::vector<std::string>& offered) {
    for (const char* type : clipboardTextTypes) {
        if (std::find(offered.begin(), offered.end(), type) != offered.end()) {
            return type;
        }
    }
    return nullptr;
}

// The two data-control protocols have the same requests and events in the same order; only
// their names differ. Each one's generated calls, under one set of names for the clipboard below.
#define QUILLO_DATA_CONTROL_PROTOCOL(Name, prefix, maxVersion)                                     \
    struct Name {                                                                                  \
        using Manager = prefix##_manager_v1;                                                       \
        using Device = prefix##_device_v1;                                                         \
        using Source = prefix##_source_v1;                                                         \
        using Offer = prefix##_offer_v1;                                                           \
        using DeviceListener = prefix##_device_v1_listener;                                        \
        using SourceListener = prefix##_source_v1_listener;                                        \
        using OfferListener = prefix##_offer_v1_listener;                                          \
        static constexpr std::uint32_t version = maxVersion;                                       \
        static const wl_interface& managerInterface() { return prefix##_manager_v1_interface; }    \
        static Device* device(Manager* m, wl_seat* s) {                                            \
            return prefix##_manager_v1_get_data_device(m, s);                                      \
        }                                                                                          \
        static Source* source(Manager* m) { return prefix##_manager_v1_create_data_source(m); }    \
        static void destroy(Manager* m) { prefix##_manager_v1_destroy(m); }                        \
        static void destroy(Device* d) { prefix##_device_v1_destroy(d); }                          \
        static void destroy(Source* s) { prefix##_source_v1_destroy(s); }                          \
        static void destroy(Offer* o) { prefix##_offer_v1_destroy(o); }                            \
        static void listen(Device* d, const DeviceListener* l, void* data) {                       \
            prefix##_device_v1_add_listener(d, l, data);                                           \
        }                                                                                          \
        static void listen(Source* s, const SourceListener* l, void* data) {                       \
            prefix##_source_v1_add_listener(s, l, data);                                           \
        }                                                                                          \
        static void listen(Offer* o, const OfferListener* l, void* data) {                         \
            prefix##_offer_v1_add_listener(o, l, data);                                            \
        }                                                                                          \
        static void offer(Source* s, const char* type) { prefix##_source_v1_offer(s, type); }      \
        static void setSelection(Device* d, Source* s) { prefix##_device_v1_set_selection(d, s); } \
        static void receive(Offer* o, const char* type, int fd) {                                  \
            prefix##_offer_v1_receive(o, type, fd);                                                \
        }                                                                                          \
    }

QUILLO_DATA_CONTROL_PROTOCOL(ExtDataControl, ext_data_control, 1);
// Version 2 brings the primary selection.
QUILLO_DATA_CONTROL_PROTOCOL(WlrDataControl, zwlr_data_control, 2);

#undef QUILLO_DATA_CONTROL_PROTOCOL

// The compositor's callbacks reach the board through the listener's data pointer (this). The board
// must therefore stay at one address while its device, offers and sources live, which is why it is
// made only on the heap through create and cannot be copied.
template <typename P>
class DataControlBoard final : public Clipboard {
public:
    using Manager = typename P::Manager;
    using Device = typename P::Device;
    using Source = typename P::Source;
    using Offer = typename P::Offer;

    // Returns null when the compositor lacks the manager or there is no seat, and destroys a
    // manager that was already bound. Once the board is built it owns the manager and device, so
    // if the roundtrip fails, the unique_ptr's destructor releases them.
    static std::unique_ptr<Clipboard> create(std::shared_ptr<WaylandConnection> wayland) {
        auto* manager = static_cast<Manager*>(wayland->bind(P::managerInterface(), P::version));
        wl_seat* seat = wayland->seat();
        if (manager == nullptr || seat == nullptr) {
            if (manager != nullptr) {
                P::destroy(manager);
            }
            return nullptr;
        }
        Device* device = P::device(manager, seat);
        // A paste into an application that closes its end early must not end Quillo.
        if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
            qWarning("Quillo: could not ignore SIGPIPE");
        }
        std::unique_ptr<DataControlBoard> clipboard{
            new DataControlBoard(std::move(wayland), manager, device)};
        // The first selection events arrive in answer to the new device.
        if (!clipboard->wayland_->roundtrip()) {
            return nullptr;
        }
        return clipboard;
    }

    // Releases the source and the two current offers first; dropOffer erases them from offers_, so
    // the loop that follows destroys only the remaining announced offers and none twice. The
    // device and manager go next, and the flush sends the destroy requests to the compositor.
    ~DataControlBoard() override {
        dropSource();
        dropOffer(selection_);
        dropOffer(primary_);
        for (auto& [offer, types] : offers_) {
            P::destroy(offer);
        }
        if (device_ != nullptr) {
            P::destroy(device_);
        }
        P::destroy(manager_);
        (void)wayland_->flush();
    }
    DataControlBoard(const DataControlBoard&) = delete;
    DataControlBoard& operator=(const DataControlBoard&) = delete;

    // While Quillo owns the selection, the text comes from its own bytes without a pipe. The
    // roundtrip first lets a pending cancelled event clear source_ if someone else has copied, so
    // that stale own text is not returned.
    std::optional<QString> text() override {
        (void)wayland_->roundtrip(); // the latest selection, and whether ours was replaced
        if (source_ != nullptr) {
            return QString::fromUtf8(sourceText_);
        }
        return read(selection_);
    }

    // Sources are only ever set as the selection, never as the primary selection, so the primary
    // selection is always read from its offer.
    std::optional<QString> selectionText() override {
        (void)wayland_->roundtrip();
        return read(primary_);
    }

    void offer(const QString& text) override { setSelection(text, true); }
    bool holdsOffer() const override { return source_ != nullptr && sourceIsOffer_; }
    void watchFetches(std::function<void()> onFetched) override {
        onFetched_ = std::move(onFetched);
    }
    // Keeps source_ and its text, so pastes are still served; only the offer flag and the fetch
    // callback are dropped.
    void forgetOffer() override {
        sourceIsOffer_ = false;
        onFetched_ = nullptr;
    }
    void restore(const QString& text) override { setSelection(text, false); }

private:
    // Listens on the device at once; its events are dispatched during the roundtrip in create.
    DataControlBoard(std::shared_ptr<WaylandConnection> wayland, Manager* manager, Device* device)
        : wayland_(std::move(wayland)), manager_(manager), device_(device) {
        P::listen(device_, &deviceListener, this);
    }

    static DataControlBoard* self(void* data) { return static_cast<DataControlBoard*>(data); }

    // Appends each MIME type the compositor announces for an offer; operator[] creates the entry
    // if it does not exist yet.
    static void offerType(void* data, Offer* offer, const char* type) {
        self(data)->offers_[offer].emplace_back(type);
    }

    // A new offer is introduced before the selection event that names it. operator[] registers it
    // with an empty type list, and its type events then fill that list.
    static void dataOffer(void* data, Device* /*device*/, Offer* offer) {
        self(data)->offers_[offer];
        P::listen(offer, &offerListener, data);
    }

    // The new selection may be null when the clipboard is empty. The previous offer is destroyed
    // and forgotten. Offers never named as the selection or the primary selection stay in offers_
    // until the board is destroyed.
    static void selection(void* data, Device* /*device*/, Offer* offer) {
        self(data)->dropOffer(self(data)->selection_);
        self(data)->selection_ = offer;
    }

    static void primarySelection(void* data, Device* /*device*/, Offer* offer) {
        self(data)->dropOffer(self(data)->primary_);
        self(data)->primary_ = offer;
    }

    // Once access is withdrawn, device_ is null: setSelection refuses to copy, and reads without
    // an own source find no offer and return nothing. The current source stays until it is
    // cancelled or the board is destroyed.
    static void finished(void* data, Device* device) {
        DataControlBoard* board = self(data);
        qWarning("Quillo: the compositor withdrew clipboard access");
        board->dropOffer(board->selection_);
        board->dropOffer(board->primary_);
        P::destroy(device);
        board->device_ = nullptr;
    }

    // The requested type is ignored because every announced type carries the same UTF-8 bytes.
    static void send(void* data, Source* source, const char* /*type*/, int32_t fd) {
        self(data)->serve(source, fd);
    }

    // When the current source is cancelled, dropSource also clears its text, offer flag and
    // callback, so text() falls back to reading the compositor's offer.
    static void cancelled(void* data, Source* source) {
        if (source == self(data)->source_) {
            self(data)->dropSource(); // someone else copied: the selection is theirs
        } else {
            P::destroy(source);
        }
    }

    // The listener tables follow the protocol's event order; deviceListener's order (data offer,
    // selection, finished, primary selection) must match the generated struct's fields.
    static constexpr typename P::OfferListener offerListener{offerType};
    static constexpr
        typename P::DeviceListener deviceListener{dataOffer, selection, finished, primarySelection};
    static constexpr typename P::SourceListener sourceListener{send, cancelled};

    // The fetch callback is cleared first, even when copying fails, so callers must call
    // watchFetches after offer. The new source announces every text type and becomes the selection
    // before the old source is destroyed. The flush sends these requests at once because no
    // roundtrip follows.
    void setSelection(const QString& text, bool isOffer) {
        onFetched_ = nullptr;
        if (device_ == nullptr) {
            qWarning("Quillo: no clipboard access; the text was not copied");
            return;
        }
        Source* source = P::source(manager_);
        P::listen(source, &sourceListener, this);
        for (const char* type : clipboardTextTypes) {
            P::offer(source, type);
        }
        P::setSelection(device_, source);
        dropSource(); // the new source replaces it; the compositor cancels the old one
        source_ = source;
        sourceText_ = text.toUtf8();
        sourceIsOffer_ = isOffer;
        if (!wayland_->flush()) {
            qWarning().noquote() << "Quillo: could not set the clipboard:" << wayland_->failure();
        }
    }

    // A request for a source other than the current one gets its fd closed, so the pasting side
    // reads an immediate end. Each paste starts its own writer parented to context_, so writers
    // still running when the board is destroyed are destroyed with it.
    void serve(Source* source, int fd) {
        if (source != source_) {
            ::close(fd);
            return;
        }
        PipeWriter::start(fd, sourceText_, &context_);
        if (sourceIsOffer_ && onFetched_) {
            // Later, so the callback may replace this source safely.
            QTimer::singleShot(0, &context_, [this] {
                if (const auto callback = onFetched_) {
                    callback();
                }
            });
        }
    }

    // Asks the offer's owner to write its preferred text type into a new pipe. Our copy of the
    // write end is closed right after it is sent, so the read sees end-of-file once the owner
    // closes its copy. Returns nothing for a null offer, no text type, a pipe failure or a sender
    // that does not finish within readLimit. It blocks the main thread for up to that limit.
    std::optional<QString> read(Offer* offer) {
        if (offer == nullptr) {
            return std::nullopt;
        }
        const char* type = preferredTextType(offers_[offer]);
        if (type == nullptr) {
            return std::nullopt;
        }
        std::array<int, 2> pipe{};
        if (::pipe2(pipe.data(), O_CLOEXEC) != 0) {
            return std::nullopt;
        }
        P::receive(offer, type, pipe[1]);
        ::close(pipe[1]);
        (void)wayland_->flush();
        const std::optional<QByteArray> data = readPipeWithin(pipe[0], readLimit);
        if (!data) {
            qWarning("Quillo: the application holding the clipboard did not send its text in "
                     "time");
            return std::nullopt;
        }
        return QString::fromUtf8(*data);
    }

    // Takes the pointer by reference and nulls it, so a second call on the same field does
    // nothing.
    void dropOffer(Offer*& offer) {
        if (offer != nullptr) {
            offers_.erase(offer);
            P::destroy(offer);
            offer = nullptr;
        }
    }

    // Clears the text, offer flag and callback together with the source, so no state of a replaced
    // or cancelled source outlives it.
    void dropSource() {
        if (source_ != nullptr) {
            P::destroy(source_);
            source_ = nullptr;
            sourceText_.clear();
            sourceIsOffer_ = false;
            onFetched_ = nullptr;
        }
    }

    std::shared_ptr<WaylandConnection> wayland_;
    Manager* manager_ = nullptr;
    Device* device_ = nullptr;
    // Offers introduced by the compositor, with their MIME types, until a newer one replaces
    // them as the selection or primary selection.
    std::map<Offer*, std::vector<std::string>> offers_;
    Offer* selection_ = nullptr;
    Offer* primary_ = nullptr;
    // Quillo's own source while it is the selection.
    Source* source_ = nullptr;
    QByteArray sourceText_;
    // False after restore, so fetches of restored text never run the fetch callback.
    bool sourceIsOffer_ = false;
    std::function<void()> onFetched_;
    // Parent of the writers still sending text to a pasting application, and of queued calls.
    QObject context_;
};

} // namespace

// The ext protocol is tried first. Any failure there (not offered, no seat, failed roundtrip)
// falls back to wlr. wayland is copied for the first try so it can still be moved into the second.
std::unique_ptr<Clipboard>
DataControlClipboard::create(std::shared_ptr<WaylandConnection> wayland) {
    if (auto clipboard = create(wayland, ExtDataControl::managerInterface().name)) {
        return clipboard;
    }
    return create(std::move(wayland), WlrDataControl::managerInterface().name);
}

// Dispatches on the protocol name to the matching template instance; an unknown name gives null.
std::unique_ptr<Clipboard> DataControlClipboard::create(std::shared_ptr<WaylandConnection> wayland,
                                                        const char* protocol) {
    if (!wayland || !wayland->offers(protocol)) {
        return nullptr;
    }
    if (std::strcmp(protocol, ExtDataControl::managerInterface().name) == 0) {
        return DataControlBoard<ExtDataControl>::create(std::move(wayland));
    }
    if (std::strcmp(protocol, WlrDataControl::managerInterface().name) == 0) {
        return DataControlBoard<WlrDataControl>::create(std::move(wayland));
    }
    return nullptr;
}

} // namespace quillo::app
