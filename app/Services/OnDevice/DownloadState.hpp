#pragma once

#include <QString>

namespace quillo::app {

// Where the on-device model set stands, as the onboarding and settings screens show it. The
// message of `error` is a key for the interface: "not_enough_space" or "download_failed".
struct DownloadState {
    enum class Kind { idle, downloading, compiling, ready, error };

    Kind kind = Kind::idle;
    QString message; // only for `error`

    static DownloadState idle() { return {Kind::idle, {}}; }
    static DownloadState downloading() { return {Kind::downloading, {}}; }
    static DownloadState compiling() { return {Kind::compiling, {}}; }
    static DownloadState ready() { return {Kind::ready, {}}; }
    static DownloadState error(QString message) { return {Kind::error, std::move(message)}; }

    // "idle", "downloading", "compiling", "ready" or "error", for the views.
    QString name() const;

    bool operator==(const DownloadState& other) const {
        return kind == other.kind && (kind != Kind::error || message == other.message);
    }
};

} // namespace quillo::app
