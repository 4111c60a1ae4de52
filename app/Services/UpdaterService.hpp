#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>

#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

namespace quillo::app {

// What one update check found.
struct UpdateCheckResult {
    enum class Kind { upToDate, updateAvailable, failed };

    Kind kind = Kind::failed;
    QString version;  // the newest version the feed offers
    QUrl downloadUrl; // its enclosure, or the item's link
    QString error;    // why the check failed

    QString description() const;
};

// The newest release an appcast (an RSS feed with sparkle:version tags) offers.
struct AppcastRelease {
    QString version;
    QUrl url;
};

// Offers a user-started check against an appcast feed. The feed is a setting
// ("update_feed_url"); without one no check is offered, since distributions update Quillo
// through their packages.
class UpdaterService : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY canCheckForUpdatesChanged)

public:
    static constexpr const char* feedUrlKey = "update_feed_url";

    static UpdaterService& shared();

    UpdaterService(std::optional<QUrl> feed, QString currentVersion, QObject* parent = nullptr);

    bool canCheckForUpdates() const { return canCheckForUpdates_; }
    // Whether a feed is configured at all; without one the check is not offered.
    bool hasFeed() const { return feed_.has_value(); }
    void checkForUpdates();

    // Reads the stored feed address: https anywhere, plain http only on this machine.
    static std::optional<QUrl> feedFromSettings();
    static std::optional<AppcastRelease> newestRelease(const QByteArray& appcast, QString* error);

signals:
    void canCheckForUpdatesChanged();
    void updateCheckFinished(const quillo::app::UpdateCheckResult& result);

private:
    void setCanCheck(bool value);
    void finishCheck(QNetworkReply* reply);

    std::optional<QUrl> feed_;
    QString currentVersion_;
    QNetworkAccessManager* network_;
    bool canCheckForUpdates_ = false;
};

} // namespace quillo::app
