#pragma once

#include "app/Platform/Clipboard.hpp"

#include <QByteArray>
#include <QObject>

#include <map>
#include <memory>
#include <string>
#include <vector>

struct zwlr_data_control_device_v1;
struct zwlr_data_control_manager_v1;
struct zwlr_data_control_offer_v1;
struct zwlr_data_control_source_v1;

namespace quillo::app {

class WaylandConnection;

// The clipboard and primary selection through the compositor's data-control protocol
// (zwlr_data_control_manager_v1: wlroots compositors, KDE Plasma). It needs no focused window:
// Quillo serves its text to whoever pastes, for as long as it stays the selection.
class DataControlClipboard final : public Clipboard {
public:
    // Null when the compositor does not offer data-control (or has no seat).
    static std::unique_ptr<DataControlClipboard> create(std::shared_ptr<WaylandConnection> wayland);

    ~DataControlClipboard() override;
    DataControlClipboard(const DataControlClipboard&) = delete;
    DataControlClipboard& operator=(const DataControlClipboard&) = delete;

    std::optional<QString> text() override;
    void offer(const QString& text) override;
    bool holdsOffer() const override;
    void watchFetches(std::function<void()> onFetched) override;
    void forgetOffer() override;
    void restore(const QString& text) override;
    std::optional<QString> selectionText() override;

    // The listeners of the protocol objects; not for callers.
    struct Events;

private:
    DataControlClipboard(std::shared_ptr<WaylandConnection> wayland,
                         zwlr_data_control_manager_v1* manager,
                         zwlr_data_control_device_v1* device);

    void setSelection(const QString& text, bool isOffer);
    std::optional<QString> read(zwlr_data_control_offer_v1* offer);
    void serve(zwlr_data_control_source_v1* source, int fd);
    void dropOffer(zwlr_data_control_offer_v1*& offer);
    void dropSource();

    std::shared_ptr<WaylandConnection> wayland_;
    zwlr_data_control_manager_v1* manager_ = nullptr;
    zwlr_data_control_device_v1* device_ = nullptr;
    // Offers introduced by the compositor, with their MIME types, until a newer one replaces
    // them as the selection or primary selection.
    std::map<zwlr_data_control_offer_v1*, std::vector<std::string>> offers_;
    zwlr_data_control_offer_v1* selection_ = nullptr;
    zwlr_data_control_offer_v1* primary_ = nullptr;
    // Quillo's own source while it is the selection.
    zwlr_data_control_source_v1* source_ = nullptr;
    QByteArray sourceText_;
    bool sourceIsOffer_ = false;
    std::function<void()> onFetched_;
    // Parent of the writers still sending text to a pasting application, and of queued calls.
    QObject context_;
};

} // namespace quillo::app
