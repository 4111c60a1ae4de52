// The clipboard through the standard ext_data_control_manager_v1, against a compositor written
// for the test (the test machine's sway offers only the older zwlr protocol, which
// WaylandSessionTest covers).
#include "app/Platform/Clipboard/DataControlClipboard.hpp"

#include "app/Platform/Wayland/WaylandConnection.hpp"
#include "app/QtTestApp.hpp"
#include "app/support/DataControlCompositor.hpp"

#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>

namespace quillo::app {
namespace {

TEST(DataControlClipboardTest, TheStandardProtocolServesAndReadsTheClipboard) {
    test::ensureQtApp();
    testing::DataControlCompositor compositor;
    ASSERT_FALSE(compositor.socket().isEmpty());
    ::setenv("WAYLAND_DISPLAY", compositor.socket().toUtf8().constData(), 1);
    // WAYLAND_DISPLAY names the test compositor's socket only for this call and is unset right
    // after it, so the connection has to be made here.
    auto wayland = WaylandConnection::connect();
    ::unsetenv("WAYLAND_DISPLAY");
    ASSERT_TRUE(wayland.hasValue()) << wayland.error().toStdString();
    // The compositor offers the ext protocol and not the zwlr one, so everything below runs on
    // ext_data_control_manager_v1 alone.
    EXPECT_TRUE((*wayland)->offers("ext_data_control_manager_v1"));
    EXPECT_FALSE((*wayland)->offers("zwlr_data_control_manager_v1"));
    auto quillo = DataControlClipboard::create(std::move(*wayland));
    ASSERT_NE(quillo, nullptr);
    EXPECT_EQ(quillo->text(), std::nullopt);

    compositor.userCopies("the user's own text");
    EXPECT_TRUE(QTest::qWaitFor([&] { return quillo->text() == "the user's own text"; }, 5000));

    int fetches = 0;
    // Eight characters, of which ü, ß and the dash take more than one UTF-8 byte (12 bytes in
    // all), repeated 20000 times gives 240000 bytes, so the transfer cannot fit in one pipe write.
    const QString dictated = QString("Grüße — ").repeated(20000); // more than a pipe holds
    quillo->offer(dictated);
    quillo->watchFetches([&] { ++fetches; });
    EXPECT_TRUE(quillo->holdsOffer());
    auto pasted = compositor.paste();
    // Polling the future with a zero timeout lets qWaitFor keep the Qt event loop running while
    // the offer is served, instead of blocking in get().
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return pasted.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        10000));
    EXPECT_EQ(pasted.get(), dictated.toUtf8());
    // One paste is one fetch: the watcher must fire exactly once for it.
    EXPECT_TRUE(QTest::qWaitFor([&] { return fetches == 1; }, 5000));

    compositor.userCopies("a newer copy");
    // A copy by someone else takes the selection away, so Quillo no longer holds its offer and
    // text() reports the newer copy.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !quillo->holdsOffer(); }, 5000));
    EXPECT_EQ(quillo->text(), "a newer copy");
}

} // namespace
} // namespace quillo::app
