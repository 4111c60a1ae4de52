/*
 * Runs a user-started update check against an appcast feed. checkForUpdates sends one GET and
 * turns canCheckForUpdates off until finishCheck runs. finishCheck picks the newest listed release
 * with newestRelease, compares it with the running version and emits updateCheckFinished.
 * feedFromSettings decides which stored addresses count as a feed; without one no check is ever
 * offered.
 */
#include "app/Services/UpdaterService.hpp"

#include <QCoreApplication>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSettings>
#include <QVersionNumber>
#include <QXmlStreamReader>

namespace quillo::app {

namespace {

// A transfer with no data for thirty seconds ends in an error, which finishCheck reports as a
// failed check.
constexpr int checkTimeoutMs = 30000;
// Feeds past 4 MiB are aborted mid-download, so an oversized or endless response cannot fill
// memory.
constexpr qint64 largestAppcast = 4 * 1024 * 1024;
const QString sparkleNamespace =
    QStringLiteral("http://www.andymatuschak.org/xml-namespaces/sparkle");

// Only the name localhost or a literal loopback address counts; other host names are not resolved,
// so they never count as loopback.
bool isLoopback(const QUrl& url) {
    const QString host = url.host();
    if (host == QStringLiteral("localhost")) {
        return true;
    }
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

// Reads one <item>: its version (sparkle:version on the enclosure or as an element, else the
// short version string, else the title) and where to get it.
AppcastRelease readItem(QXmlStreamReader& xml) {
    AppcastRelease release;
    QString title;
    QString shortVersion;
    while (xml.readNextStartElement()) {
        const auto name = xml.name();
        if (name == QStringLiteral("enclosure")) {
            const auto attributes = xml.attributes();
            for (const auto& attribute : attributes) {
                // The first version attribute is kept, but a sparkle:version element replaces it,
                // since that branch assigns without checking.
                if (attribute.name() == QStringLiteral("version") && release.version.isEmpty()) {
                    release.version = attribute.value().toString().trimmed();
                } else if (attribute.name() == QStringLiteral("shortVersionString")) {
                    shortVersion = attribute.value().toString().trimmed();
                }
            }
            release.url = QUrl(attributes.value(QStringLiteral("url")).toString());
            xml.skipCurrentElement();
        } else if (name == QStringLiteral("version") && xml.namespaceUri() == sparkleNamespace) {
            release.version = xml.readElementText().trimmed();
        } else if (name == QStringLiteral("shortVersionString")) {
            shortVersion = xml.readElementText().trimmed();
        } else if (name == QStringLiteral("title")) {
            title = xml.readElementText().trimmed();
        } else if (name == QStringLiteral("link") && release.url.isEmpty()) {
            release.url = QUrl(xml.readElementText().trimmed());
        } else {
            xml.skipCurrentElement();
        }
    }
    // Example: an item whose only version source is a title like "Release notes" gets that text,
    // which newestRelease then parses as a null version and skips.
    if (release.version.isEmpty()) {
        release.version = shortVersion.isEmpty() ? title : shortVersion;
    }
    return release;
}

} // namespace

QString UpdateCheckResult::description() const {
    switch (kind) {
    case Kind::upToDate:
        return QStringLiteral("Quillo is up to date.");
    case Kind::updateAvailable:
        return QStringLiteral("Quillo %1 is available.").arg(version);
    case Kind::failed:
        return QStringLiteral("The update check failed: %1").arg(error);
    }
    return {};
}

UpdaterService& UpdaterService::shared() {
    // Built once on first use and parented to the application object; the feed setting is read
    // only at that first call.
    static auto* service = new UpdaterService(
        feedFromSettings(), QCoreApplication::applicationVersion(), QCoreApplication::instance());
    return *service;
}

UpdaterService::UpdaterService(std::optional<QUrl> feed, QString currentVersion, QObject* parent)
    : QObject(parent), feed_(std::move(feed)), currentVersion_(std::move(currentVersion)),
      network_(new QNetworkAccessManager(this)) {
    // Redirects are followed unless they go from https to http.
    network_->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
    setCanCheck(feed_.has_value());
}

std::optional<QUrl> UpdaterService::feedFromSettings() {
    const QSettings settings;
    // StrictMode rejects malformed text instead of repairing it; an empty setting gives an invalid
    // URL and so no feed.
    const QUrl url(settings.value(feedUrlKey).toString().trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) {
        return std::nullopt;
    }
    // An https address passes with any host; plain http passes only for localhost or a loopback
    // literal; any other scheme gives no feed.
    if (url.scheme() == QStringLiteral("https") ||
        (url.scheme() == QStringLiteral("http") && isLoopback(url))) {
        return url;
    }
    return std::nullopt;
}

void UpdaterService::setCanCheck(bool value) {
    if (canCheckForUpdates_ != value) {
        canCheckForUpdates_ = value;
        emit canCheckForUpdatesChanged();
    }
}

void UpdaterService::checkForUpdates() {
    if (!canCheckForUpdates_ || !feed_) {
        return;
    }
    setCanCheck(false); // one check at a time
    QNetworkRequest request(*feed_);
    request.setTransferTimeout(checkTimeoutMs);
    request.setHeader(QNetworkRequest::UserAgentHeader,
                      QStringLiteral("Quillo/%1").arg(currentVersion_));
    auto* reply = network_->get(request);
    // The reply itself is the context, so this connection goes with it; abort makes the reply
    // finish with an error, which finishCheck reports.
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
        if (received > largestAppcast) {
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply] { finishCheck(reply); });
}

void UpdaterService::finishCheck(QNetworkReply* reply) {
    // Deleted later, not at once, because this runs from the reply's own finished signal.
    reply->deleteLater();
    // Checks are offered again whether this one succeeded or failed.
    setCanCheck(true);
    // kind starts as failed; only a parsed release changes it.
    UpdateCheckResult result;
    if (reply->error() != QNetworkReply::NoError) {
        result.error = reply->errorString();
        emit updateCheckFinished(result);
        return;
    }
    QString error;
    const auto release = newestRelease(reply->readAll(), &error);
    if (!release) {
        result.error = error;
        emit updateCheckFinished(result);
        return;
    }
    result.version = release->version;
    result.downloadUrl = release->url;
    // Example: a feed offering 1.10.0 against a running 1.9.2 compares greater, so an update is
    // offered; an equal or older version gives upToDate.
    const bool newer = QVersionNumber::compare(QVersionNumber::fromString(release->version),
                                               QVersionNumber::fromString(currentVersion_)) > 0;
    result.kind =
        newer ? UpdateCheckResult::Kind::updateAvailable : UpdateCheckResult::Kind::upToDate;
    emit updateCheckFinished(result);
}

std::optional<AppcastRelease> UpdaterService::newestRelease(const QByteArray& appcast,
                                                            QString* error) {
    QXmlStreamReader xml(appcast);
    std::optional<AppcastRelease> newest;
    while (!xml.atEnd()) {
        xml.readNext();
        // readItem consumes the item's children up to its end tag, so the scan resumes after the
        // item.
        if (!xml.isStartElement() || xml.name() != QStringLiteral("item")) {
            continue;
        }
        const AppcastRelease release = readItem(xml);
        const auto version = QVersionNumber::fromString(release.version);
        // An item whose version has no leading number is left out rather than failing the whole
        // feed.
        if (version.isNull()) {
            continue;
        }
        // Only a strictly greater version replaces the current pick, so among equal versions the
        // first listed wins.
        if (!newest ||
            QVersionNumber::compare(version, QVersionNumber::fromString(newest->version)) > 0) {
            newest = release;
        }
    }
    // A parse error fails the whole feed, even when items were read before it.
    if (xml.hasError()) {
        *error =
            QStringLiteral("the update feed is not a readable appcast (%1)").arg(xml.errorString());
        return std::nullopt;
    }
    // An empty pick still needs a reason, since finishCheck shows this text for the failed check.
    if (!newest) {
        *error = QStringLiteral("the update feed lists no release");
    }
    return newest;
}

} // namespace quillo::app
