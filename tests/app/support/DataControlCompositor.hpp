#pragma once

#include <QByteArray>
#include <QString>

#include <future>
#include <memory>
#include <optional>

namespace quillo::app::testing {

// A small Wayland compositor of the test's own that offers a seat and the standard
// ext_data_control_manager_v1, and nothing else: a compositor with the protocol under its
// standard name (wlroots 0.19+, KDE Plasma 6), which the test machine's sway does not offer. It
// keeps the seat's selection the way compositors do: setting it cancels the previous source and
// hands every data-control device a new offer; receiving from an offer asks the source to send.
// It stands for the user's other applications too (a copy, a paste). It runs on a thread of its
// own, on a socket in XDG_RUNTIME_DIR.
class DataControlCompositor {
public:
    DataControlCompositor();
    ~DataControlCompositor();
    DataControlCompositor(const DataControlCompositor&) = delete;
    DataControlCompositor& operator=(const DataControlCompositor&) = delete;

    // The socket's name, for WAYLAND_DISPLAY; empty when the compositor could not start.
    QString socket() const;

    // Another application copies the text.
    void userCopies(const QByteArray& text);
    // Another application pastes: the selection's text as its owner sends it.
    std::future<std::optional<QByteArray>> paste();

    struct State;

private:
    std::unique_ptr<State> state_;
};

} // namespace quillo::app::testing
