/*
 * Reads, writes and clears the stored proxy base URL. Every text passes through
 * ProxyBaseUrl::parse, so a bad value is reported rather than used. The overloads without a
 * settings argument do the same on the application's settings file.
 */
#include "app/Services/Cloud/ProxySettings.hpp"

#include "app/State/SettingsFile.hpp"

#include <QSettings>

namespace quillo::app {

Expected<ProxyBaseUrl, ProxyUrlError> ProxySettings::load(const QSettings& settings) {
    const QVariant stored = settings.value(proxyBaseUrlKey);
    if (!stored.isValid()) {
        return ProxyBaseUrl::parse(QString::fromLatin1(defaultProxyBaseUrl));
    }
    // A stored value that is not text, such as a list, is refused outright instead of being
    // converted.
    if (stored.typeId() != QMetaType::QString) {
        return Unexpected{ProxyUrlError{stored.toString(), QStringLiteral("it is not a text")}};
    }
    return ProxyBaseUrl::parse(stored.toString());
}

Expected<ProxyBaseUrl, ProxyUrlError> ProxySettings::save(QSettings& settings,
                                                          const QString& text) {
    auto url = ProxyBaseUrl::parse(text);
    if (!url) {
        return url;
    }
    // Stores the normalised form, so a later load parses the same URL that is returned here.
    settings.setValue(proxyBaseUrlKey, url->toString());
    settings.sync();
    if (settings.status() != QSettings::NoError) {
        return Unexpected{
            ProxyUrlError{text, QStringLiteral("the settings file could not be written")}};
    }
    return url;
}

void ProxySettings::reset(QSettings& settings) {
    settings.remove(proxyBaseUrlKey);
    settings.sync();
}

Expected<ProxyBaseUrl, ProxyUrlError> ProxySettings::load() {
    return load(*SettingsFile::open());
}

Expected<ProxyBaseUrl, ProxyUrlError> ProxySettings::save(const QString& text) {
    return save(*SettingsFile::open(), text);
}

} // namespace quillo::app
