// Quillo's Wayland backends against a real compositor: a headless sway of the test's own. The
// clipboard goes through data-control, the paste through a virtual keyboard, into a Qt text field
// running on the compositor as a separate application; wl-copy and wl-paste stand for the user's
// other applications.
#include "app/Platform/Clipboard/DataControlClipboard.hpp"
#include "app/Platform/Keys/EvdevKeyEventTap.hpp"
#include "app/Platform/Session/DesktopSession.hpp"
#include "app/Platform/Wayland/WaylandConnection.hpp"
#include "app/QtTestApp.hpp"
#include "app/Services/Delivery/SelectionService.hpp"
#include "app/Services/Delivery/TextInjectionService.hpp"
#include "app/support/DictationRig.hpp"
#include "app/support/HeadlessSway.hpp"
#include "app/support/WaylandTextField.hpp"

#include <QProcess>
#include <QTest>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <optional>

namespace quillo::app {
namespace {

using testing::HeadlessSway;
using testing::WaylandTextField;

class WaylandSessionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        test::ensureQtApp();
        sway_ = std::make_unique<HeadlessSway>();
    }
    static void TearDownTestSuite() { sway_.reset(); }

    void SetUp() override { ASSERT_TRUE(sway_->isRunning()) << sway_->log().toStdString(); }

    // Runs a wl-clipboard tool while the event loop keeps going (Quillo may be the one serving).
    static QString runTool(const QString& program, const QStringList& arguments,
                           const QByteArray& input = {}) {
        QProcess tool;
        tool.start(program, arguments);
        EXPECT_TRUE(tool.waitForStarted());
        if (!input.isNull()) {
            tool.write(input);
            tool.closeWriteChannel();
        }
        EXPECT_TRUE(QTest::qWaitFor([&] { return tool.state() == QProcess::NotRunning; }, 10000))
            << program.toStdString();
        return QString::fromUtf8(tool.readAllStandardOutput());
    }

    static void copyElsewhere(const QString& text, bool primary = false) {
        QStringList arguments;
        if (primary) {
            arguments << "--primary";
        }
        (void)runTool("wl-copy", arguments, text.toUtf8());
    }

    static QString pasteElsewhere() { return runTool("wl-paste", {"--no-newline"}); }

    static std::unique_ptr<Clipboard> clipboard() {
        auto wayland = WaylandConnection::connect();
        EXPECT_TRUE(wayland.hasValue());
        return wayland ? DataControlClipboard::create(std::move(*wayland)) : nullptr;
    }

    static inline std::unique_ptr<HeadlessSway> sway_;
};

TEST_F(WaylandSessionTest, DetectsTheCompositorItsProtocolsAndTheDesktop) {
    struct Case {
        const char* currentDesktop;
        DesktopSession::Desktop desktop;
        const char* command;
    };
    const Case cases[] = {
        {"", DesktopSession::Desktop::OtherWlroots, "\"quillo --toggle\""},
        {"sway", DesktopSession::Desktop::Sway, "bindsym $mod+Shift+d exec quillo --toggle"},
        {"Hyprland", DesktopSession::Desktop::Hyprland, "bind = SUPER SHIFT, D, exec"},
        {"ubuntu:GNOME", DesktopSession::Desktop::Gnome, "Custom Shortcuts"},
        {"KDE", DesktopSession::Desktop::Kde, "Command or Script"},
    };
    // The desktop's name alone first; sway's IPC socket names sway whatever it says.
    const QByteArray swaySocket = qgetenv("SWAYSOCK");
    ::unsetenv("SWAYSOCK");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.currentDesktop);
        ::setenv("XDG_CURRENT_DESKTOP", c.currentDesktop, 1);
        const DesktopSession session = DesktopSession::detect();
        EXPECT_EQ(session.kind, DesktopSession::Kind::Wayland);
        EXPECT_EQ(session.desktop, c.desktop);
        EXPECT_TRUE(session.offers("zwlr_data_control_manager_v1"));
        EXPECT_TRUE(session.offers("zwp_virtual_keyboard_manager_v1"));
        // No shortcut portal on the test's bus (a portal test running beside this one may
        // offer remote control there, which changes no advice).
        EXPECT_FALSE(session.hasPortal(QStringLiteral("GlobalShortcuts")));
        EXPECT_TRUE(session.hotkeyAdvice().contains(c.command))
            << session.hotkeyAdvice().toStdString();
        EXPECT_TRUE(session.hotkeyAdvice().contains("sudo usermod -aG input $USER"));
    }
    ::unsetenv("XDG_CURRENT_DESKTOP");
    ::setenv("SWAYSOCK", swaySocket.constData(), 1);
    EXPECT_EQ(DesktopSession::detect().desktop, DesktopSession::Desktop::Sway);
}

TEST_F(WaylandSessionTest, ClipboardServesOtherApplicationsUntilTheyCopy) {
    auto quillo = clipboard();
    ASSERT_NE(quillo, nullptr);
    copyElsewhere("the user's own text");
    EXPECT_EQ(quillo->text(), "the user's own text");

    int fetches = 0;
    quillo->offer("dictated words");
    quillo->watchFetches([&] { ++fetches; });
    EXPECT_TRUE(quillo->holdsOffer());
    EXPECT_EQ(quillo->text(), "dictated words");
    EXPECT_EQ(pasteElsewhere(), "dictated words");
    EXPECT_TRUE(QTest::qWaitFor([&] { return fetches == 1; }, 5000));

    copyElsewhere("a newer copy");
    EXPECT_TRUE(QTest::qWaitFor([&] { return !quillo->holdsOffer(); }, 5000));
    EXPECT_EQ(quillo->text(), "a newer copy");

    // A restore is served like an offer but is the user's text, not Quillo's.
    quillo->restore("put back");
    EXPECT_FALSE(quillo->holdsOffer());
    EXPECT_EQ(pasteElsewhere(), "put back");
}

TEST_F(WaylandSessionTest, ReadsThePrimarySelectionAndLongTexts) {
    auto quillo = clipboard();
    ASSERT_NE(quillo, nullptr);
    EXPECT_EQ(quillo->selectionText(), std::nullopt);
    copyElsewhere("selected words", true);
    EXPECT_EQ(quillo->selectionText(), "selected words");

    // More than a pipe holds, in both directions, with text beyond ASCII.
    const QString longText = QString("Grüße — ").repeated(20000);
    copyElsewhere(longText);
    EXPECT_EQ(quillo->text(), longText);
    quillo->offer(longText);
    EXPECT_EQ(pasteElsewhere(), longText);
}

TEST_F(WaylandSessionTest, LearnSelectionReadsThePrimarySelectionWithoutFocus) {
    SelectionService selection;
    copyElsewhere("learned words", true);
    EXPECT_EQ(selection.getSelectedTextViaAccessibility(), "learned words");
    (void)runTool("wl-copy", {"--primary", "--clear"});
    EXPECT_EQ(selection.getSelectedTextViaAccessibility(), std::nullopt);
}

TEST_F(WaylandSessionTest, DictatedTextLandsInTheFocusedFieldAndTheClipboardComesBack) {
    WaylandTextField field;
    ASSERT_TRUE(field.awaitLine("focused"));
    copyElsewhere("the user's own text");

    TextInjectionService::typeText("Hello from Quillo.");
    EXPECT_TRUE(field.awaitLine("Hello from Quillo.")) << field.transcript();
    EXPECT_TRUE(QTest::qWaitFor([] { return pasteElsewhere() == "the user's own text"; }, 5000));
}

// sway says which window has the keyboard: a terminal's gets Ctrl+Shift+V, for Ctrl+V would
// reach its program as ^V. (This field does not paste on Ctrl+Shift+V, so nothing fetches the
// text: it stays on the clipboard.)
TEST_F(WaylandSessionTest, ATerminalGetsControlShiftVAndOtherWindowsControlV) {
    for (const auto& [appId, keys] : {std::pair{QString("foot"), QString("keys: Ctrl+Shift+V")},
                                      std::pair{QString(), QString("keys: Ctrl+V")}}) {
        SCOPED_TRACE(appId.toStdString());
        WaylandTextField field(appId);
        ASSERT_TRUE(field.awaitLine("focused"));
        TextInjectionService::typeText("echo dictated");
        EXPECT_TRUE(field.awaitLine(keys)) << field.transcript();
        if (appId.isEmpty()) {
            EXPECT_TRUE(field.awaitLine("echo dictated")) << field.transcript();
        }
        EXPECT_TRUE(QTest::qWaitFor([] { return pasteElsewhere() == "echo dictated"; }, 10000));
        // The queue is done with it (fetched, or left on the clipboard) before the next.
        QTest::qWait(static_cast<int>(TextInjectionService::maximumRestoreDelay.count()) + 500);
    }
}

TEST_F(WaylandSessionTest, ACopyMadeBeforeThePasteWasServedIsKept) {
    // Nothing has focus, so nobody fetches the text: the restore waits for its time limit.
    copyElsewhere("old");
    TextInjectionService::typeText("never pasted");
    QTest::qWait(200);
    copyElsewhere("copied meanwhile");
    QTest::qWait(static_cast<int>(TextInjectionService::maximumRestoreDelay.count()) + 500);
    EXPECT_EQ(pasteElsewhere(), "copied meanwhile");
}

// A keyboard seen through evdev: the tap reads kernel input_event records from a pipe.
class PipeKeyboard {
public:
    PipeKeyboard() { EXPECT_EQ(::pipe2(fds_.data(), O_CLOEXEC | O_NONBLOCK), 0); }
    ~PipeKeyboard() { ::close(fds_[1]); }
    PipeKeyboard(const PipeKeyboard&) = delete;
    PipeKeyboard& operator=(const PipeKeyboard&) = delete;

    // The read end, for the tap (which closes it).
    EvdevKeyEventTap::DeviceOpener opener() {
        return [fd = fds_[0]] { return std::vector<int>{fd}; };
    }
    void key(int code, bool down) {
        write(EV_KEY, code, down ? 1 : 0);
        write(EV_SYN, SYN_REPORT, 0);
    }

private:
    void write(int type, int code, int value) {
        input_event record{};
        record.type = static_cast<std::uint16_t>(type);
        record.code = static_cast<std::uint16_t>(code);
        record.value = value;
        EXPECT_EQ(::write(fds_[1], &record, sizeof record), static_cast<ssize_t>(sizeof record));
    }

    std::array<int, 2> fds_{-1, -1};
};

TEST_F(WaylandSessionTest, HoldSpeakReleaseTypesTheTranscriptIntoTheFocusedWaylandField) {
    PipeKeyboard keyboard;
    testing::DictationRig rig(std::make_unique<EvdevKeyEventTap>(keyboard.opener()));
    ASSERT_TRUE(rig.start());
    WaylandTextField field;
    ASSERT_TRUE(field.awaitLine("focused"));
    copyElsewhere("the user's own text");

    keyboard.key(KEY_RIGHTCTRL, true); // the default hotkey
    ASSERT_TRUE(rig.speakOnceRecording());
    keyboard.key(KEY_RIGHTCTRL, false);

    EXPECT_TRUE(field.awaitLine(rig.expectedText()));
    EXPECT_TRUE(QTest::qWaitFor([] { return pasteElsewhere() == "the user's own text"; }, 5000));
    EXPECT_EQ(rig.server.requests().size(), 1u);
}

} // namespace
} // namespace quillo::app
