#include "app/Services/Cloud/ProxySettings.hpp"

#include "QtTestApp.hpp"

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace quillo::test {
namespace {

using app::ProxyBaseUrl;
using app::ProxySettings;

TEST(ProxyBaseUrlTest, HttpsAnywhereHttpOnlyToThisMachine) {
    struct Case {
        const char* text;
        const char* transcriptions; // the joined endpoint, or nullptr when refused
    };
    const Case cases[] = {
        {"https://api.groq.com/openai", "https://api.groq.com/openai/v1/audio/transcriptions"},
        {"https://proxy.example.org/base//",
         "https://proxy.example.org/base/v1/audio/transcriptions"},
        {"  https://proxy.example.org  ", "https://proxy.example.org/v1/audio/transcriptions"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080/v1/audio/transcriptions"},
        {"http://LOCALHOST:11434/", "http://localhost:11434/v1/audio/transcriptions"},
        {"http://[::1]:9000", "http://[::1]:9000/v1/audio/transcriptions"},
        {"http://127.8.9.10", "http://127.8.9.10/v1/audio/transcriptions"},
        {"http://proxy.example.org", nullptr},
        {"http://10.0.0.2:8080", nullptr},
        {"http://localhost.example.org", nullptr},
        {"ftp://127.0.0.1", nullptr},
        {"https://user:secret@proxy.example.org", nullptr},
        {"https://proxy.example.org/?key=abc", nullptr},
        {"https://proxy.example.org/#top", nullptr},
        {"proxy.example.org", nullptr},
        {"https://", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto url = ProxyBaseUrl::parse(QString::fromUtf8(c.text));
        if (c.transcriptions == nullptr) {
            ASSERT_FALSE(url);
            EXPECT_FALSE(url.error().reason.isEmpty());
            EXPECT_TRUE(url.error().description().startsWith(QStringLiteral("The proxy base URL")));
        } else {
            ASSERT_TRUE(url) << url.error().description().toStdString();
            EXPECT_EQ(url->endpoint(u"/v1/audio/transcriptions").toString(),
                      QString::fromUtf8(c.transcriptions));
        }
    }
}

class ProxySettingsTest : public ::testing::Test {
protected:
    QString path() const { return dir.filePath(QStringLiteral("Quillo.conf")); }
    QTemporaryDir dir;
};

TEST_F(ProxySettingsTest, DefaultsToHttpsAndKeepsWhatTheUserSaved) {
    QSettings settings(path(), QSettings::IniFormat);
    ASSERT_EQ(ProxySettings::load(settings)->toString(),
              QString::fromLatin1(ProxySettings::defaultProxyBaseUrl));
    EXPECT_TRUE(ProxySettings::load(settings)->toString().startsWith(QStringLiteral("https://")));

    ASSERT_TRUE(ProxySettings::save(settings, QStringLiteral("http://localhost:8000/")));
    QSettings reopened(path(), QSettings::IniFormat);
    EXPECT_EQ(ProxySettings::load(reopened)->toString(), QStringLiteral("http://localhost:8000"));

    ProxySettings::reset(reopened);
    EXPECT_EQ(ProxySettings::load(reopened)->toString(),
              QString::fromLatin1(ProxySettings::defaultProxyBaseUrl));
}

TEST_F(ProxySettingsTest, RefusedURLLeavesTheStoredOneAlone) {
    QSettings settings(path(), QSettings::IniFormat);
    ASSERT_TRUE(ProxySettings::save(settings, QStringLiteral("https://proxy.example.org")));

    const auto refused = ProxySettings::save(settings, QStringLiteral("http://proxy.example.org"));

    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().description().contains(QStringLiteral("https")));
    QSettings reopened(path(), QSettings::IniFormat);
    EXPECT_EQ(ProxySettings::load(reopened)->toString(),
              QStringLiteral("https://proxy.example.org"));
}

TEST_F(ProxySettingsTest, AHandEditedBadValueIsReportedNotReplaced) {
    {
        QFile file(path());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("[General]\nproxy_base_url=http://192.168.1.20:8080\n");
    }
    QSettings settings(path(), QSettings::IniFormat);

    const auto url = ProxySettings::load(settings);

    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().text, QStringLiteral("http://192.168.1.20:8080"));
    EXPECT_EQ(settings.value(ProxySettings::proxyBaseUrlKey).toString(),
              QStringLiteral("http://192.168.1.20:8080"));
}

} // namespace
} // namespace quillo::test
