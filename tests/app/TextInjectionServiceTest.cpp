// Text injection on a real X server: the clipboard is shared with other X clients (xclip), the
// paste goes through XTest into a focused Qt text field.
#include "app/Services/Delivery/TextInjectionService.hpp"

#include "app/Platform/Paste/PasteMethod.hpp"
#include "app/State/NotificationCenter.hpp"
#include "app/support/TestDesktop.hpp"

#include <QClipboard>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLineEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace quillo::app {
namespace {

using namespace std::chrono_literals;
using testing::desktopApplication;
using testing::settle;
using testing::SyntheticKeyboard;

class TextInjectionServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { desktopApplication(); }

    void SetUp() override {
        QObject::connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, &field_, [this] {
            if (sinceCall_.isValid()) {
                changes_.push_back(sinceCall_.elapsed());
            }
        });
    }

    void focusField() {
        field_.show();
        field_.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&field_));
        QObject::connect(&field_, &QLineEdit::textChanged, &field_, [this] {
            if (!pastedAt_) {
                pastedAt_ = sinceCall_.elapsed();
            }
        });
    }

    // Another application owns the clipboard: xclip keeps serving the text in the background
    // until someone else takes the clipboard over.
    static void copyElsewhere(const QByteArray& data, const QString& type = "UTF8_STRING") {
        QProcess xclip;
        xclip.setStandardOutputFile(QProcess::nullDevice());
        xclip.setStandardErrorFile(QProcess::nullDevice());
        xclip.start("xclip", {"-selection", "clipboard", "-t", type, "-i"});
        ASSERT_TRUE(xclip.waitForStarted());
        xclip.write(data);
        xclip.closeWriteChannel();
        ASSERT_TRUE(xclip.waitForFinished(5000));
        settle();
    }

    // Reads the clipboard as another application does, while our event loop keeps serving it.
    static QString pasteElsewhere() {
        QProcess xclip;
        xclip.start("xclip", {"-selection", "clipboard", "-o"});
        EXPECT_TRUE(xclip.waitForStarted());
        QElapsedTimer waited;
        waited.start();
        while (xclip.state() != QProcess::NotRunning && waited.elapsed() < 5000) {
            QTest::qWait(10);
        }
        return QString::fromUtf8(xclip.readAllStandardOutput());
    }

    void typeText(const QString& text) {
        sinceCall_.start();
        TextInjectionService::typeText(text);
    }

    // Waits for the clipboard change that follows the injections (or until the longest restore
    // delay has surely passed) and returns when it happened.
    std::optional<qint64> waitForRestore(size_t injections = 1) {
        (void)QTest::qWaitFor([&] { return changes_.size() > injections; },
                              static_cast<int>(TextInjectionService::maximumRestoreDelay.count()) +
                                  1000);
        return changes_.size() > injections ? std::optional{changes_[injections]} : std::nullopt;
    }

    QLineEdit field_;
    SyntheticKeyboard keyboard_;
    QElapsedTimer sinceCall_;
    std::optional<qint64> pastedAt_;
    std::vector<qint64> changes_; // clipboard changes since typeText was called
};

TEST_F(TextInjectionServiceTest, PastesWithAltHeldAndGivesTheOldTextBackAfterThePaste) {
    focusField();
    copyElsewhere("abc");
    keyboard_.press("Alt_L"); // the hotkey, still down after a locked dictation
    typeText("hello world ");
    (void)QTest::qWaitFor([this] { return field_.text() == "hello world "; }, 3000);
    keyboard_.release("Alt_L");
    EXPECT_EQ(field_.text(), "hello world ") << "Ctrl+Alt+V is no paste";

    const auto restoredAt = waitForRestore();
    ASSERT_TRUE(pastedAt_ && restoredAt);
    EXPECT_GT(*restoredAt, *pastedAt_);
    EXPECT_GE(*restoredAt, TextInjectionService::minimumRestoreDelay.count());
    EXPECT_EQ(pasteElsewhere(), "abc");
}

// Where no text field can have the keyboard, a Ctrl+V would go nowhere: the text waits on the
// clipboard, the toast says so, and the old clipboard never comes back over it.
struct Unreachable {
    const char* name;
    bool fieldFocused;
    // Makes the desktop unreachable on `display`; `field` is the focused window, if any.
    void (*arrange)(Display* display, Window field);
};

void PrintTo(const Unreachable& row, std::ostream* out) {
    *out << row.name;
}

void setAtoms(Display* display, Window window, const char* property, Atom type,
              std::vector<unsigned long> values) {
    XChangeProperty(display, window, XInternAtom(display, property, False), type, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(values.data()),
                    static_cast<int>(values.size()));
}

class TextInjectionUnreachable : public TextInjectionServiceTest,
                                 public ::testing::WithParamInterface<Unreachable> {};

TEST_P(TextInjectionUnreachable, LeavesTheTextOnTheClipboardAndSaysSo) {
    QStringList toasts;
    QObject::connect(&NotificationCenter::shared(), &NotificationCenter::toast, &field_,
                     [&](const QString& message) { toasts << message; });
    if (GetParam().fieldFocused) {
        focusField();
    }
    // Its own connection, as another client (the window manager) would hold it.
    Display* display = XOpenDisplay(testing::desktopDisplay().constData());
    ASSERT_NE(display, nullptr);
    GetParam().arrange(display, GetParam().fieldFocused ? field_.winId() : None);
    XSync(display, False);
    copyElsewhere("abc");

    typeText("dictated");
    EXPECT_TRUE(QTest::qWaitFor([&] { return !toasts.isEmpty(); }, 3000));
    EXPECT_EQ(toasts, QStringList{TextInjectionService::textCopiedMessage});
    QTest::qWait(static_cast<int>(TextInjectionService::maximumRestoreDelay.count()) + 300);
    EXPECT_EQ(field_.text(), QString());
    EXPECT_EQ(pasteElsewhere(), "dictated");

    XDeleteProperty(display, DefaultRootWindow(display),
                    XInternAtom(display, "_NET_ACTIVE_WINDOW", False));
    XCloseDisplay(display); // ends its grab as well
}

INSTANTIATE_TEST_SUITE_P(
    Desktops, TextInjectionUnreachable,
    ::testing::Values(Unreachable{"NothingHasTheFocus", false,
                                  [](Display* display, Window) {
                                      XSetInputFocus(display, None, RevertToNone, CurrentTime);
                                  }},
                      Unreachable{"AWindowManagerMenuHoldsTheKeyboard", true,
                                  [](Display* display, Window) {
                                      XGrabKeyboard(display, DefaultRootWindow(display), False,
                                                    GrabModeAsync, GrabModeAsync, CurrentTime);
                                  }},
                      Unreachable{"TheDesktopHasTheFocus", true,
                                  [](Display* display, Window field) {
                                      setAtoms(display, field, "_NET_WM_WINDOW_TYPE", XA_ATOM,
                                               {XInternAtom(display, "_NET_WM_WINDOW_TYPE_DESKTOP",
                                                            False)});
                                  }},
                      Unreachable{"TheWindowManagerSaysNoWindowIsActive", true,
                                  [](Display* display, Window) {
                                      setAtoms(display, DefaultRootWindow(display),
                                               "_NET_ACTIVE_WINDOW", XA_WINDOW, {None});
                                  }}),
    [](const ::testing::TestParamInfo<Unreachable>& row) { return std::string{row.param.name}; });

TEST_F(TextInjectionServiceTest, QuickSuccessionPastesEachTextOnceAndRestoresTheUsersText) {
    focusField();
    copyElsewhere("abc");
    typeText("one ");
    TextInjectionService::typeText("two ");
    (void)QTest::qWaitFor([this] { return field_.text().size() >= 8; }, 3000);
    EXPECT_EQ(field_.text(), "one two ");
    ASSERT_TRUE(waitForRestore(2));
    EXPECT_EQ(pasteElsewhere(), "abc");
}

// The window took Ctrl+V without fetching the text (a read-only field here; on Wayland a
// terminal that reads ^V, or a toolkit that ignores the virtual keyboard's paste): the text was
// not delivered, so it stays on the clipboard, the user's old text does not come back over it,
// and a toast says so.
TEST_F(TextInjectionServiceTest, TextNobodyFetchedStaysOnTheClipboardAndSaysSo) {
    QStringList toasts;
    QObject::connect(&NotificationCenter::shared(), &NotificationCenter::toast, &field_,
                     [&](const QString& message) { toasts << message; });
    field_.setReadOnly(true);
    focusField();
    copyElsewhere("abc");
    typeText("dictated");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !toasts.isEmpty(); },
        static_cast<int>(TextInjectionService::maximumRestoreDelay.count()) + 1000));
    EXPECT_EQ(toasts, QStringList{TextInjectionService::textCopiedMessage});
    EXPECT_EQ(field_.text(), QString());
    EXPECT_EQ(pasteElsewhere(), "dictated");

    // Something the user copies meanwhile stays, and no toast claims the text is there.
    typeText("dictated again");
    QTest::qWait(200);
    copyElsewhere("copied by the user");
    QTest::qWait(static_cast<int>(TextInjectionService::maximumRestoreDelay.count()) + 300);
    EXPECT_EQ(pasteElsewhere(), "copied by the user");
    EXPECT_EQ(toasts.size(), 1);
}

TEST_F(TextInjectionServiceTest, WithoutPlainTextBeforeTheInjectedTextStays) {
    copyElsewhere(QByteArray::fromHex("89504e470d0a1a0a"), "image/png");
    typeText("kept");
    QTest::qWait(static_cast<int>(TextInjectionService::maximumRestoreDelay.count()) + 300);
    EXPECT_EQ(pasteElsewhere(), "kept");
}

TEST_F(TextInjectionServiceTest, SomethingCopiedMeanwhileIsNotOverwritten) {
    copyElsewhere("abc");
    typeText("dictated");
    copyElsewhere("copied by the user");
    QTest::qWait(static_cast<int>(TextInjectionService::maximumRestoreDelay.count()) + 300);
    EXPECT_EQ(pasteElsewhere(), "copied by the user");
}

TEST(PasteMethodTest, TerminalsAreKnownByTheirWindowClass) {
    struct Case {
        const char* instance;
        const char* className;
        PasteMethod method;
    };
    const Case cases[] = {
        {"gedit", "Gedit", PasteMethod::controlV},
        {"firefox", "firefox", PasteMethod::controlV},
        {"gnome-terminal-server", "Gnome-terminal", PasteMethod::controlShiftV},
        {"konsole", "konsole", PasteMethod::controlShiftV},
        {"Alacritty", "Alacritty", PasteMethod::controlShiftV},
        {"kitty", "kitty", PasteMethod::controlShiftV},
        {"xfce4-terminal", "Xfce4-terminal", PasteMethod::controlShiftV},
        {"st-256color", "st-256color", PasteMethod::controlShiftV},
        {"org.wezfurlong.wezterm", "org.wezfurlong.wezterm", PasteMethod::controlShiftV},
        {"xterm", "XTerm", PasteMethod::typing},
        {"uxterm", "UXTerm", PasteMethod::typing},
        {"urxvt", "URxvt", PasteMethod::typing},
        {"", "", PasteMethod::controlV},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pasteMethodForWindowClass(c.instance, c.className), c.method) << c.className;
    }
}

// A terminal as far as the keyboard goes: Ctrl+Shift+V pastes, Ctrl+V reaches the program.
class TerminalField : public QLineEdit {
protected:
    void keyPressEvent(QKeyEvent* event) override {
        const auto modifiers = event->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier);
        if (event->key() == Qt::Key_V && modifiers == (Qt::ControlModifier | Qt::ShiftModifier)) {
            paste();
        } else if (event->key() == Qt::Key_V && modifiers == Qt::ControlModifier) {
            insert(QStringLiteral("^V"));
        } else {
            QLineEdit::keyPressEvent(event);
        }
    }
};

TEST_F(TextInjectionServiceTest, ATerminalPastesWithControlShiftVAndTheClipboardComesBack) {
    TerminalField terminal;
    terminal.show();
    terminal.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&terminal));
    Display* display = XOpenDisplay(testing::desktopDisplay().constData());
    ASSERT_NE(display, nullptr);
    std::string instance = "gnome-terminal-server";
    std::string className = "Gnome-terminal";
    XClassHint hint{instance.data(), className.data()};
    XSetClassHint(display, static_cast<Window>(terminal.winId()), &hint);
    XSync(display, False);
    XCloseDisplay(display);

    copyElsewhere("abc");
    // A line break would run the half-dictated command: the terminal gets spaces.
    typeText("ls -l\n\nrm -r build \n");
    (void)QTest::qWaitFor([&] { return terminal.text() == "ls -l rm -r build "; }, 3000);
    EXPECT_EQ(terminal.text(), "ls -l rm -r build ");
    ASSERT_TRUE(waitForRestore());
    EXPECT_EQ(pasteElsewhere(), "abc");
}

TEST_F(TextInjectionServiceTest, XtermGetsTheTextTypedAndTheClipboardIsLeftAlone) {
    copyElsewhere("abc");
    const std::size_t changesBefore = changes_.size();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString out = dir.filePath(QStringLiteral("typed"));
    // Line breaks are typed as spaces: a Return would run the half-dictated command.
    const QString text = QStringLiteral("echo 'Grüße, 100%'\nnext ");
    const QByteArray expected = QStringLiteral("echo 'Grüße, 100%' next ").toUtf8();
    QProcess xterm;
    xterm.start(QStringLiteral("xterm"),
                {"-u8", "-e", "sh", "-c",
                 QStringLiteral("stty raw -echo; dd bs=1 count=%1 of='%2' 2>/dev/null")
                     .arg(expected.size())
                     .arg(out)});
    ASSERT_TRUE(xterm.waitForStarted(5000));
    QProcess focus;
    focus.start(QStringLiteral("sh"),
                {"-c", "xdotool windowfocus --sync \"$(xdotool search --sync --onlyvisible "
                       "--pid " +
                           QString::number(xterm.processId()) + " | head -n 1)\""});
    ASSERT_TRUE(focus.waitForFinished(10'000));
    ASSERT_EQ(focus.exitCode(), 0) << focus.readAllStandardError().toStdString();
    settle(200ms); // the shell inside sets the terminal up

    typeText(text);
    ASSERT_TRUE(QTest::qWaitFor([&] { return xterm.state() == QProcess::NotRunning; }, 15'000))
        << "xterm did not receive every character";
    QFile typed(out);
    ASSERT_TRUE(typed.open(QIODevice::ReadOnly));
    EXPECT_EQ(typed.readAll(), expected);
    QTest::qWait(200);
    EXPECT_EQ(changes_.size(), changesBefore) << "the clipboard was not touched";
    EXPECT_EQ(pasteElsewhere(), "abc");
}

} // namespace
} // namespace quillo::app
