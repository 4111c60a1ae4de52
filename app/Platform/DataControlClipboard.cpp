#include "app/Platform/DataControlClipboard.hpp"

#include "app/Platform/WaylandConnection.hpp"

#include <QElapsedTimer>
#include <QSocketNotifier>
#include <QTimer>
#include <QtDebug>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <wayland-client.h>
#include <wlr-data-control-unstable-v1-client.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>

namespace quillo::app {

namespace {

// The text types Quillo serves, and reads in this order of preference.
constexpr std::array textTypes{"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "STRING",
                               "TEXT"};

// A pasting application that stops reading gets no more than this wait.
constexpr int readLimitMs = 1000;

// Writes one text to a pasting application's pipe without blocking the main thread, then
// closes it. It deletes itself when done.
class PipeWriter final : public QObject {
public:
    PipeWriter(int fd, QByteArray data, QObject* parent)
        : QObject(parent), fd_(fd), data_(std::move(data)), notifier_(fd, QSocketNotifier::Write) {
        (void)fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
        connect(&notifier_, &QSocketNotifier::activated, this, [this] { writeSome(); });
        writeSome();
    }
    ~PipeWriter() override { ::close(fd_); }
    PipeWriter(const PipeWriter&) = delete;
    PipeWriter& operator=(const PipeWriter&) = delete;

private:
    void writeSome() {
        while (written_ < data_.size()) {
            const ssize_t n = ::write(fd_, data_.constData() + written_,
                                      static_cast<size_t>(data_.size() - written_));
            if (n > 0) {
                written_ += n;
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && errno == EAGAIN) {
                return; // the notifier calls again once the reader has made room
            } else {
                break; // the reader went away
            }
        }
        notifier_.setEnabled(false);
        deleteLater();
    }

    int fd_;
    QByteArray data_;
    qsizetype written_ = 0;
    QSocketNotifier notifier_;
};

const char* preferredTextType(const std::vector<std::string>& offered) {
    for (const char* type : textTypes) {
        if (std::find(offered.begin(), offered.end(), type) != offered.end()) {
            return type;
        }
    }
    return nullptr;
}

} // namespace

struct DataControlClipboard::Events {
    static void offerType(void* data, zwlr_data_control_offer_v1* offer, const char* type) {
        auto* self = static_cast<DataControlClipboard*>(data);
        self->offers_[offer].emplace_back(type);
    }

    static void dataOffer(void* data, zwlr_data_control_device_v1* /*device*/,
                          zwlr_data_control_offer_v1* offer) {
        auto* self = static_cast<DataControlClipboard*>(data);
        self->offers_[offer];
        zwlr_data_control_offer_v1_add_listener(offer, &offerListener, self);
    }

    static void selection(void* data, zwlr_data_control_device_v1* /*device*/,
                          zwlr_data_control_offer_v1* offer) {
        auto* self = static_cast<DataControlClipboard*>(data);
        self->dropOffer(self->selection_);
        self->selection_ = offer;
    }

    static void primarySelection(void* data, zwlr_data_control_device_v1* /*device*/,
                                 zwlr_data_control_offer_v1* offer) {
        auto* self = static_cast<DataControlClipboard*>(data);
        self->dropOffer(self->primary_);
        self->primary_ = offer;
    }

    static void finished(void* data, zwlr_data_control_device_v1* device) {
        auto* self = static_cast<DataControlClipboard*>(data);
        qWarning("Quillo: the compositor withdrew clipboard access");
        self->dropOffer(self->selection_);
        self->dropOffer(self->primary_);
        zwlr_data_control_device_v1_destroy(device);
        self->device_ = nullptr;
    }

    static void send(void* data, zwlr_data_control_source_v1* source, const char* /*type*/,
                     int32_t fd) {
        static_cast<DataControlClipboard*>(data)->serve(source, fd);
    }

    static void cancelled(void* data, zwlr_data_control_source_v1* source) {
        auto* self = static_cast<DataControlClipboard*>(data);
        if (source == self->source_) {
            self->dropSource(); // someone else copied: the selection is theirs
        } else {
            zwlr_data_control_source_v1_destroy(source);
        }
    }

    static constexpr zwlr_data_control_offer_v1_listener offerListener{offerType};
    static constexpr zwlr_data_control_device_v1_listener deviceListener{
        dataOffer, selection, finished, primarySelection};
    static constexpr zwlr_data_control_source_v1_listener sourceListener{send, cancelled};
};

std::unique_ptr<DataControlClipboard>
DataControlClipboard::create(std::shared_ptr<WaylandConnection> wayland) {
    if (!wayland) {
        return nullptr;
    }
    auto* manager = static_cast<zwlr_data_control_manager_v1*>(
        wayland->bind(zwlr_data_control_manager_v1_interface, 2));
    wl_seat* seat = wayland->seat();
    if (manager == nullptr || seat == nullptr) {
        if (manager != nullptr) {
            zwlr_data_control_manager_v1_destroy(manager);
        }
        return nullptr;
    }
    zwlr_data_control_device_v1* device =
        zwlr_data_control_manager_v1_get_data_device(manager, seat);
    // A paste into an application that closes its end early must not end Quillo.
    if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
        qWarning("Quillo: could not ignore SIGPIPE");
    }
    std::unique_ptr<DataControlClipboard> clipboard{
        new DataControlClipboard(std::move(wayland), manager, device)};
    // The first selection events arrive in answer to the new device.
    if (!clipboard->wayland_->roundtrip()) {
        return nullptr;
    }
    return clipboard;
}

DataControlClipboard::DataControlClipboard(std::shared_ptr<WaylandConnection> wayland,
                                           zwlr_data_control_manager_v1* manager,
                                           zwlr_data_control_device_v1* device)
    : wayland_(std::move(wayland)), manager_(manager), device_(device) {
    zwlr_data_control_device_v1_add_listener(device_, &Events::deviceListener, this);
}

DataControlClipboard::~DataControlClipboard() {
    dropSource();
    dropOffer(selection_);
    dropOffer(primary_);
    for (auto& [offer, types] : offers_) {
        zwlr_data_control_offer_v1_destroy(offer);
    }
    if (device_ != nullptr) {
        zwlr_data_control_device_v1_destroy(device_);
    }
    zwlr_data_control_manager_v1_destroy(manager_);
    (void)wayland_->flush();
}

std::optional<QString> DataControlClipboard::text() {
    (void)wayland_->roundtrip(); // the latest selection, and whether ours was replaced
    if (source_ != nullptr) {
        return QString::fromUtf8(sourceText_);
    }
    return read(selection_);
}

std::optional<QString> DataControlClipboard::selectionText() {
    (void)wayland_->roundtrip();
    return read(primary_);
}

void DataControlClipboard::offer(const QString& text) {
    setSelection(text, true);
}

bool DataControlClipboard::holdsOffer() const {
    return source_ != nullptr && sourceIsOffer_;
}

void DataControlClipboard::watchFetches(std::function<void()> onFetched) {
    onFetched_ = std::move(onFetched);
}

void DataControlClipboard::forgetOffer() {
    sourceIsOffer_ = false;
    onFetched_ = nullptr;
}

void DataControlClipboard::restore(const QString& text) {
    setSelection(text, false);
}

void DataControlClipboard::setSelection(const QString& text, bool isOffer) {
    onFetched_ = nullptr;
    if (device_ == nullptr) {
        qWarning("Quillo: no clipboard access; the text was not copied");
        return;
    }
    zwlr_data_control_source_v1* source = zwlr_data_control_manager_v1_create_data_source(manager_);
    zwlr_data_control_source_v1_add_listener(source, &Events::sourceListener, this);
    for (const char* type : textTypes) {
        zwlr_data_control_source_v1_offer(source, type);
    }
    zwlr_data_control_device_v1_set_selection(device_, source);
    dropSource(); // the new source replaces it; the compositor cancels the old one
    source_ = source;
    sourceText_ = text.toUtf8();
    sourceIsOffer_ = isOffer;
    if (!wayland_->flush()) {
        qWarning().noquote() << "Quillo: could not set the clipboard:" << wayland_->failure();
    }
}

void DataControlClipboard::serve(zwlr_data_control_source_v1* source, int fd) {
    if (source != source_) {
        ::close(fd);
        return;
    }
    new PipeWriter(fd, sourceText_, &context_); // owned by context_ until it finishes
    if (sourceIsOffer_ && onFetched_) {
        // Later, so the callback may replace this source safely.
        QTimer::singleShot(0, &context_, [this] {
            if (const auto callback = onFetched_) {
                callback();
            }
        });
    }
}

std::optional<QString> DataControlClipboard::read(zwlr_data_control_offer_v1* offer) {
    if (offer == nullptr) {
        return std::nullopt;
    }
    const char* type = preferredTextType(offers_[offer]);
    if (type == nullptr) {
        return std::nullopt;
    }
    std::array<int, 2> pipe{};
    if (::pipe2(pipe.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
        return std::nullopt;
    }
    zwlr_data_control_offer_v1_receive(offer, type, pipe[1]);
    ::close(pipe[1]);
    (void)wayland_->flush();

    QByteArray data;
    QElapsedTimer elapsed;
    elapsed.start();
    bool complete = false;
    bool failed = false;
    while (!complete && elapsed.elapsed() < readLimitMs) {
        pollfd readable{pipe[0], POLLIN, 0};
        if (::poll(&readable, 1, static_cast<int>(readLimitMs - elapsed.elapsed())) < 0 &&
            errno != EINTR) {
            break;
        }
        std::array<char, 4096> buffer{};
        for (;;) {
            const ssize_t n = ::read(pipe[0], buffer.data(), buffer.size());
            if (n > 0) {
                data.append(buffer.data(), n);
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                break; // wait for more
            } else {
                complete = n == 0; // the sender closed its end, or the pipe failed
                failed = n < 0;
                break;
            }
        }
        if (failed) {
            break;
        }
    }
    ::close(pipe[0]);
    if (!complete) {
        qWarning("Quillo: the application holding the clipboard did not send its text in time");
        return std::nullopt;
    }
    return QString::fromUtf8(data);
}

void DataControlClipboard::dropOffer(zwlr_data_control_offer_v1*& offer) {
    if (offer != nullptr) {
        offers_.erase(offer);
        zwlr_data_control_offer_v1_destroy(offer);
        offer = nullptr;
    }
}

void DataControlClipboard::dropSource() {
    if (source_ != nullptr) {
        zwlr_data_control_source_v1_destroy(source_);
        source_ = nullptr;
        sourceText_.clear();
        sourceIsOffer_ = false;
        onFetched_ = nullptr;
    }
}

} // namespace quillo::app
