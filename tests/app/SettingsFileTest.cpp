#include "app/State/SettingsFile.hpp"

#include "QtTestApp.hpp"
#include "app/State/AppState.hpp"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace quillo::app {
namespace {

void writeFile(const QString& path, const char* text) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
}

TEST(SettingsFileTest, EveryPartOfQuilloUsesTheOneConfFile) {
    test::ensureQtApp();
    QCoreApplication::setOrganizationName(QStringLiteral("Quillo"));
    QCoreApplication::setApplicationName(QStringLiteral("Quillo"));
    EXPECT_TRUE(SettingsFile::path().endsWith("/Quillo/Quillo.conf"));
    EXPECT_EQ(SettingsFile::open()->fileName(), SettingsFile::path());
    // What the session controller and the update check open without naming a file.
    EXPECT_EQ(QSettings().fileName(), SettingsFile::path());
    EXPECT_TRUE(SettingsFile::legacyPath().endsWith("/Quillo/Quillo.ini"));
}

TEST(SettingsFileTest, TheLegacyIniIsMovedIntoTheConfWithoutLosingAnything) {
    QTemporaryDir dir;
    const QString conf = dir.filePath(QStringLiteral("Quillo.conf"));
    const QString ini = dir.filePath(QStringLiteral("Quillo.ini"));
    writeFile(ini, "[General]\nvocabulary=Kubernetes, NeMo\nenable_formatting=false\n"
                   "hotkey_key_code=61\nproxy_base_url=https://old.example.org\n");
    writeFile(conf, "[General]\nenable_formatting=true\nproxy_base_url=https://new.example.org\n"
                    "update_feed_url=https://example.org/appcast.xml\n");
    {
        QSettings into(conf, QSettings::IniFormat);
        EXPECT_TRUE(SettingsFile::migrate(ini, into));
    }
    EXPECT_FALSE(QFile::exists(ini));
    const AppState state(std::make_unique<QSettings>(conf, QSettings::IniFormat));
    EXPECT_EQ(state.vocabulary(), (QStringList{"Kubernetes", "NeMo"}));
    EXPECT_FALSE(state.enableFormatting()) << "AppState's own keys were read from the .ini";
    EXPECT_EQ(state.hotkeyConfig().keyCode, 61);
    const QSettings merged(conf, QSettings::IniFormat);
    EXPECT_EQ(merged.value("proxy_base_url").toString(), "https://new.example.org");
    EXPECT_EQ(merged.value("update_feed_url").toString(), "https://example.org/appcast.xml");
}

TEST(SettingsFileTest, AnUnwritableConfKeepsTheLegacyFile) {
    QTemporaryDir dir;
    const QString ini = dir.filePath(QStringLiteral("Quillo.ini"));
    writeFile(ini, "[General]\nvocabulary=Kubernetes\n");
    // A folder where the file should be: nothing can be written there.
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("Quillo.conf")));
    QSettings into(dir.filePath(QStringLiteral("Quillo.conf")), QSettings::IniFormat);
    EXPECT_FALSE(SettingsFile::migrate(ini, into));
    EXPECT_TRUE(QFile::exists(ini));
}

} // namespace
} // namespace quillo::app
