/*
 * Checks that sendPlayPauseMediaKey presses and releases the play key in the focused window of an
 * X server started for this test, and that it returns false when no DISPLAY is set. PrivateXServer
 * starts Xvfb and learns which display it picked, displayVariable points DISPLAY at it only around
 * the call, and the test's own X connection owns the focused window and reads the key events that
 * arrive there.
 */
#include "app/Platform/Media/MediaKeySender.hpp"

#include <QProcess>
#include <QScopeGuard>

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <optional>

// Xlib's macros (None, Bool, ...) clash with names in the headers above: it comes last.
// clang-format off
#include <X11/Xlib.h>
#include <X11/XF86keysym.h>
// clang-format on

namespace quillo::app {
namespace {

// An X server of this test alone, so the media key it presses reaches no other test's window.
class PrivateXServer {
public:
    PrivateXServer() {
        // If the test process dies, the kernel sends Xvfb SIGTERM, so no server is left running.
        server_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        // -displayfd 1 makes Xvfb pick a free display and write its number to standard output,
        // which QProcess reads; "5\n" gives ":5".
        server_.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"),
                                               QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                                               QStringLiteral("-screen"), QStringLiteral("0"),
                                               QStringLiteral("320x240x24")});
        // If Xvfb says nothing within 10 s, display_ stays empty and the test stops at its
        // assertion.
        if (server_.waitForReadyRead(10'000)) {
            display_ = QStringLiteral(":") + QString::fromLatin1(server_.readLine()).trimmed();
        }
    }
    // Terminates Xvfb and waits up to 5 s for it to exit.
    ~PrivateXServer() {
        server_.terminate();
        server_.waitForFinished(5'000);
    }
    const QString& display() const { return display_; }

private:
    QProcess server_;
    QString display_;
};

// Deleter that lets a unique_ptr close the X connection.
struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

// Sets DISPLAY for the duration of a scope (or removes it), then puts the old value back.
auto displayVariable(const std::optional<QString>& value) {
    const QByteArray previous = qgetenv("DISPLAY");
    const bool had = qEnvironmentVariableIsSet("DISPLAY");
    if (value) {
        qputenv("DISPLAY", value->toUtf8());
    } else {
        qunsetenv("DISPLAY");
    }
    return qScopeGuard([previous, had] {
        if (had) {
            qputenv("DISPLAY", previous);
        } else {
            qunsetenv("DISPLAY");
        }
    });
}

TEST(MediaKeySenderTest, PressesAndReleasesPlayPauseInTheFocusedWindow) {
    PrivateXServer server;
    ASSERT_FALSE(server.display().isEmpty()) << "Xvfb did not start";
    const std::unique_ptr<Display, DisplayCloser> display(
        XOpenDisplay(server.display().toLatin1().constData()));
    ASSERT_TRUE(display);
    const Window window = XCreateSimpleWindow(display.get(), DefaultRootWindow(display.get()), 0, 0,
                                              100, 100, 0, 0, 0);
    XSelectInput(display.get(), window, KeyPressMask | KeyReleaseMask | FocusChangeMask);
    XMapWindow(display.get(), window);
    // The window is mapped and synced before it takes focus, since X gives focus only to a
    // viewable window.
    XSync(display.get(), False);
    XSetInputFocus(display.get(), window, RevertToParent, CurrentTime);
    XSync(display.get(), False);

    {
        // DISPLAY points at the private server only inside this block and is restored before the
        // events are read.
        const auto scope = displayVariable(server.display());
        EXPECT_TRUE(sendPlayPauseMediaKey());
    }

    std::vector<int> types;
    // Up to 200 rounds of 10 ms, about 2 s, ending early once both key events are in.
    for (int attempt = 0; attempt < 200 && types.size() < 2; ++attempt) {
        while (XPending(display.get()) > 0) {
            XEvent event;
            XNextEvent(display.get(), &event);
            if (event.type == KeyPress || event.type == KeyRelease) {
                // Column 0 gives the unshifted keysym of the key that was pressed.
                EXPECT_EQ(XLookupKeysym(&event.xkey, 0), static_cast<KeySym>(XF86XK_AudioPlay));
                types.push_back(event.type);
            }
        }
        usleep(10'000);
    }
    EXPECT_EQ(types, (std::vector<int>{KeyPress, KeyRelease}));
}

// With DISPLAY removed there is no server to reach, so nothing is sent and false comes back.
TEST(MediaKeySenderTest, WithoutAnXDisplayNothingIsSent) {
    const auto scope = displayVariable(std::nullopt);
    EXPECT_FALSE(sendPlayPauseMediaKey());
}

} // namespace
} // namespace quillo::app
