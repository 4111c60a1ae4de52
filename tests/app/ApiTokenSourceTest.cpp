#include "app/Services/Cloud/ApiTokenSource.hpp"

#include "QtTestApp.hpp"
#include "app/Platform/Session/SecretTokenStore.hpp"

#include <QDirIterator>
#include <QFile>
#include <QObject>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <cstdlib>

namespace quillo::test {
namespace {

using app::ApiTokenSource;
using app::SecretTokenStore;

// Talks to the gnome-keyring the test desktop starts on its private bus. One test, because
// ctest runs tests side by side and they would share the one keyring item.
class ApiTokenSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("QUILLO_TEST_DESKTOP")) {
            GTEST_SKIP() << "needs the Secret Service of tests/harness/desktop-session.sh";
        }
        ensureQtApp();
        qunsetenv(ApiTokenSource::environmentVariable);
        ASSERT_TRUE(SecretTokenStore::clear());
    }
    void TearDown() override {
        qunsetenv(ApiTokenSource::environmentVariable);
        (void)SecretTokenStore::clear();
    }

    ApiTokenSource::TokenResult fetch() {
        std::optional<ApiTokenSource::TokenResult> result;
        ApiTokenSource::fetch(&context, [&](auto r) { result.emplace(std::move(r)); });
        return awaitValue(result).value();
    }
    ApiTokenSource::SaveResult save(const QString& token) {
        std::optional<ApiTokenSource::SaveResult> result;
        ApiTokenSource::save(&context, token, [&](auto r) { result.emplace(std::move(r)); });
        return awaitValue(result).value();
    }

    QObject context;
};

TEST_F(ApiTokenSourceTest, KeyringTokenUnlessTheEnvironmentHasOne_NeverInTheSettings) {
    EXPECT_EQ(fetch().value(), QString()) << "nothing configured yet";
    int saves = 0; // who keeps the token hears of each save, and only of those
    ApiTokenSource::whenSaved(&context, [&] { ++saves; });

    ASSERT_TRUE(save(QStringLiteral("  gsk_keyring_token\n")));
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(fetch().value(), QStringLiteral("gsk_keyring_token"));
    EXPECT_EQ(SecretTokenStore::lookup().value(), QStringLiteral("gsk_keyring_token"));

    qputenv(ApiTokenSource::environmentVariable, "gsk_from_environment");
    EXPECT_EQ(fetch().value(), QStringLiteral("gsk_from_environment"));

    qunsetenv(ApiTokenSource::environmentVariable);

    // A token that could split the Authorization header is refused; the stored one stays.
    const auto refused = save(QStringLiteral("abc\r\nX-Injected: 1"));
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().description().contains(QStringLiteral("abc")));
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(fetch().value(), QStringLiteral("gsk_keyring_token"));

    QDirIterator files(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation),
                       QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_FALSE(file.readAll().contains("gsk_keyring_token")) << file.fileName().toStdString();
    }

    ASSERT_TRUE(save(QString()));
    EXPECT_EQ(fetch().value(), QString()) << "an empty token removes the stored one";
}

} // namespace
} // namespace quillo::test
