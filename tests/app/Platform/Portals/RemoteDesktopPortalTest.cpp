// The keyboard and clipboard through the desktop's RemoteDesktop portal, against a portal written
// for the tests that speaks the conversation as xdg-desktop-portal does (request objects, session
// handles, a consent dialog, single-use restore tokens, the clipboard's transfer signals).
#include "app/Platform/Clipboard/PortalClipboard.hpp"
#include "app/Platform/Paste/PortalPasteKeystroke.hpp"
#include "app/Platform/Portals/PortalRequest.hpp"
#include "app/Platform/Portals/RemoteDesktopSession.hpp"
#include "app/QtTestApp.hpp"
#include "app/Services/Delivery/TextInjectionService.hpp"
#include "app/State/NotificationCenter.hpp"
#include "app/support/FakeRemoteDesktopPortal.hpp"
#include "app/support/PrivateSessionBus.hpp"

#include <QClipboard>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <cstdlib>
#include <memory>

namespace quillo::app {
namespace {

using test::FakeRemoteDesktopPortal;
using State = RemoteDesktopSession::State;

class RemoteDesktopPortalTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::ensureQtApp(); }
    void SetUp() override {
        ASSERT_TRUE(portal_.error().isEmpty()) << portal_.error().toStdString();
    }

    RemoteDesktopPortalTest()
        : portal_(test::PrivateSessionBus::instance().connect("fake-remote-desktop")),
          tokens_(dir_.filePath("state/Quillo/remote-desktop-token")) {}

    // A session of Quillo's on a connection of its own, as one run of the application.
    std::shared_ptr<RemoteDesktopSession> session(RemoteDesktopSession::Needs needs = {true,
                                                                                       true}) {
        return std::make_shared<RemoteDesktopSession>(
            needs, tokens_,
            test::PrivateSessionBus::instance().connect(QStringLiteral("quillo-%1").arg(++runs_)));
    }

    static bool settles(const RemoteDesktopSession& session) {
        return QTest::qWaitFor([&] { return session.state() != State::Starting; }, 10000);
    }

    QTemporaryDir dir_;
    FakeRemoteDesktopPortal portal_;
    RestoreTokenFile tokens_;
    int runs_ = 0;
};

TEST_F(RemoteDesktopPortalTest, TheUserConsentsOnceAndTheRestoreTokenSparesTheNextDialog) {
    {
        auto first = session();
        first->start();
        ASSERT_TRUE(settles(*first));
        EXPECT_EQ(first->state(), State::Started) << first->failure().toStdString();
        EXPECT_TRUE(first->keyboardGranted());
        EXPECT_TRUE(first->clipboardGranted());
        EXPECT_EQ(portal_.calls(),
                  (QStringList{"CreateSession", "RequestClipboard", "SelectDevices", "Start"}));
        const QVariantMap devices = portal_.selectDevicesOptions();
        EXPECT_EQ(devices.value("types").toUInt(), 1u);        // the keyboard
        EXPECT_EQ(devices.value("persist_mode").toUInt(), 2u); // until revoked
        EXPECT_FALSE(devices.contains("restore_token"));
        EXPECT_EQ(portal_.prompts(), 1);
        EXPECT_EQ(tokens_.load(), portal_.lastToken());
        // Kept where only the user can read it.
        EXPECT_EQ(QFileInfo(tokens_.path()).permissions() & 0x0077, QFile::Permissions{});
        EXPECT_EQ(QFileInfo(QFileInfo(tokens_.path()).path()).permissions() & 0x0077,
                  QFile::Permissions{});
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return portal_.sessionClosed(); }, 5000));

    const QString firstToken = tokens_.load();
    auto second = session();
    second->start();
    ASSERT_TRUE(settles(*second));
    EXPECT_EQ(second->state(), State::Started);
    EXPECT_EQ(portal_.selectDevicesOptions().value("restore_token").toString(), firstToken);
    EXPECT_EQ(portal_.prompts(), 1); // no second dialog
    // The spent token is replaced by the new one.
    EXPECT_EQ(tokens_.load(), portal_.lastToken());
    EXPECT_NE(tokens_.load(), firstToken);
}

TEST_F(RemoteDesktopPortalTest, ADeclinedDialogHandsThePasteOnAndSaysWhyOnce) {
    portal_.setConsent(1);
    auto declined = session();
    int fallbacksMade = 0;
    PortalPasteKeystroke keystroke(declined, [&]() -> std::unique_ptr<PasteKeystroke> {
        ++fallbacksMade;
        return nullptr; // no uinput here: nothing else can press the keys
    });
    PortalClipboard clipboard(declined);

    bool ready = false;
    ASSERT_FALSE(keystroke.awaitReady([&] { ready = true; })); // the dialog is up
    clipboard.offer("waits for the answer");
    EXPECT_TRUE(clipboard.holdsOffer());

    ASSERT_TRUE(QTest::qWaitFor([&] { return ready; }, 10000));
    EXPECT_EQ(declined->state(), State::Failed);
    EXPECT_TRUE(keystroke.hasFallenBack());
    EXPECT_EQ(fallbacksMade, 1);
    const auto sent = keystroke.send(PasteMethod::controlV);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().description, "remote control was declined in the desktop's dialog");
    EXPECT_TRUE(keystroke.takeNotice().contains("declined"));
    EXPECT_TRUE(keystroke.takeNotice().isEmpty()); // said once
    EXPECT_TRUE(keystroke.awaitReady([] {}));
    EXPECT_FALSE(clipboard.holdsOffer()); // nothing of Quillo's reached the clipboard
    EXPECT_TRUE(portal_.keys().isEmpty());
    EXPECT_EQ(portal_.selectionsSet(), 0);
    EXPECT_TRUE(tokens_.load().isEmpty());
}

TEST_F(RemoteDesktopPortalTest, ThePasteKeysReachThePortalAsKeyEvents) {
    struct Case {
        PasteMethod method;
        QList<QPair<int, uint>> keys;
    };
    const Case cases[] = {
        {PasteMethod::controlV, {{KEY_LEFTCTRL, 1}, {KEY_V, 1}, {KEY_V, 0}, {KEY_LEFTCTRL, 0}}},
        {PasteMethod::controlShiftV,
         {{KEY_LEFTCTRL, 1},
          {KEY_LEFTSHIFT, 1},
          {KEY_V, 1},
          {KEY_V, 0},
          {KEY_LEFTSHIFT, 0},
          {KEY_LEFTCTRL, 0}}},
    };
    auto granted = session({true, false});
    PortalPasteKeystroke keystroke(granted, nullptr);
    ASSERT_TRUE(settles(*granted));
    EXPECT_FALSE(portal_.clipboardRequested()); // not asked for what Quillo does not need
    qsizetype before = 0;
    for (const Case& c : cases) {
        ASSERT_TRUE(keystroke.awaitReady([] {}));
        ASSERT_TRUE(keystroke.send(c.method));
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return portal_.keys().size() == before + c.keys.size(); }, 5000));
        EXPECT_EQ(portal_.keys().mid(before), c.keys);
        before = portal_.keys().size();
    }
    EXPECT_TRUE(keystroke.takeNotice().isEmpty());
}

TEST_F(RemoteDesktopPortalTest, TheClipboardIsServedToPastersUntilAnotherApplicationCopies) {
    auto granted = session();
    PortalClipboard clipboard(granted);
    ASSERT_TRUE(settles(*granted));

    portal_.userCopies("the user's own text");
    EXPECT_TRUE(QTest::qWaitFor([&] { return clipboard.text() == "the user's own text"; }, 5000));

    int fetches = 0;
    const QString dictated = QString("Grüße — ").repeated(20000); // more than a pipe holds
    clipboard.offer(dictated);
    clipboard.watchFetches([&] { ++fetches; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return portal_.sessionOwnsClipboard(); }, 5000));
    EXPECT_TRUE(clipboard.holdsOffer());
    EXPECT_EQ(clipboard.text(), dictated);
    portal_.applicationPastes();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !portal_.pasted().isEmpty(); }, 5000));
    EXPECT_EQ(portal_.pasted().constFirst(), dictated);
    EXPECT_EQ(fetches, 1);

    // Only the portal speaks for the clipboard: a transfer request from anyone else is ignored.
    QDBusConnection impostor = test::PrivateSessionBus::instance().connect("impostor");
    QDBusMessage forged = QDBusMessage::createSignal(
        PortalRequest::portalPath, RemoteDesktopSession::clipboardInterface, "SelectionTransfer");
    forged << QVariant::fromValue(QDBusObjectPath(granted->handle()))
           << QStringLiteral("text/plain") << uint{77};
    impostor.send(forged);
    QTest::qWait(200);
    EXPECT_EQ(portal_.calls().count("SelectionWrite"), 1);

    // A copy the user makes takes the clipboard over: no longer Quillo's offer.
    portal_.userCopies("a newer copy");
    EXPECT_TRUE(QTest::qWaitFor([&] { return !clipboard.holdsOffer(); }, 5000));
    EXPECT_EQ(clipboard.text(), "a newer copy");
    clipboard.restore("put back");
    ASSERT_TRUE(QTest::qWaitFor([&] { return portal_.sessionOwnsClipboard(); }, 5000));
    EXPECT_FALSE(clipboard.holdsOffer());
}

TEST_F(RemoteDesktopPortalTest, AnAnswerFromAnyoneButThePortalIsIgnored) {
    portal_.holdStart(true); // the dialog stays up
    auto waiting = session();
    waiting->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return portal_.calls().contains("Start"); }, 5000));

    // Another client on the bus answers Quillo's request in the portal's place.
    QString sender = waiting->bus().baseService().mid(1);
    sender.replace('.', '_');
    QDBusConnection impostor = test::PrivateSessionBus::instance().connect("impostor-answer");
    for (int token = 0; token < 4; ++token) {
        QDBusMessage forged =
            QDBusMessage::createSignal(QStringLiteral("%1/request/%2/quillo_remote%3")
                                           .arg(PortalRequest::portalPath, sender)
                                           .arg(token),
                                       "org.freedesktop.portal.Request", "Response");
        forged << uint{0} << QVariantMap{{"devices", uint{1}}, {"restore_token", "forged"}};
        impostor.send(forged);
    }
    QTest::qWait(200);
    EXPECT_EQ(waiting->state(), State::Starting);

    portal_.releaseStart();
    ASSERT_TRUE(settles(*waiting));
    EXPECT_EQ(waiting->state(), State::Started);
    EXPECT_EQ(tokens_.load(), portal_.lastToken());
}

// The whole path as the application takes it on a desktop whose compositor offers neither a
// virtual keyboard nor data-control (GNOME): the backends are chosen by what the session offers,
// the dialog comes up at start, a dictation made before the user answered waits for the answer
// (the portal's clipboard waits for it too), and a later one is pasted with the user's clipboard
// put back after.
TEST_F(RemoteDesktopPortalTest,
       OnADesktopWithOnlyThePortalDictationsArePastedAndTheClipboardReturns) {
    // Quillo's own bus is the session bus here: the portal takes its name there.
    FakeRemoteDesktopPortal sessionPortal(QDBusConnection::connectToBus(
        QDBusConnection::SessionBus, QStringLiteral("fake-session-portal")));
    ASSERT_TRUE(sessionPortal.error().isEmpty()) << sessionPortal.error().toStdString();
    sessionPortal.holdStart(true);
    ::setenv("WAYLAND_DISPLAY", "quillo-test-no-compositor", 1);
    ::setenv("XDG_STATE_HOME", QFile::encodeName(dir_.filePath("state")).constData(), 1);

    TextInjectionService::prepareBackends();
    ASSERT_TRUE(QTest::qWaitFor([&] { return sessionPortal.calls().contains("Start"); }, 10000));
    EXPECT_TRUE(sessionPortal.clipboardRequested());
    QSignalSpy toasts(&NotificationCenter::shared(), &NotificationCenter::toast);
    TextInjectionService::typeText("Said while the dialog was up.");
    // The clipboard waits for the same answer, so the text is nowhere yet: no "Text copied"
    // after the short wait, the paste goes on waiting.
    QTest::qWait(static_cast<int>(TextInjectionService::consentShortWait.count()) + 500);
    EXPECT_TRUE(sessionPortal.keys().isEmpty());
    EXPECT_TRUE(toasts.isEmpty());
    sessionPortal.releaseStart();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sessionPortal.pasted().isEmpty(); }, 10000));
    EXPECT_EQ(sessionPortal.pasted().constFirst(), "Said while the dialog was up.");
    EXPECT_EQ(sessionPortal.prompts(), 1);

    sessionPortal.userCopies("the user's own text");
    QTest::qWait(100);
    TextInjectionService::typeText("Hello from Quillo.");
    ASSERT_TRUE(QTest::qWaitFor([&] { return sessionPortal.pasted().size() == 2; }, 10000));
    EXPECT_EQ(sessionPortal.pasted().constLast(), "Hello from Quillo.");
    // Served, then the user's text comes back (through the session, which owns it again).
    ASSERT_TRUE(QTest::qWaitFor([&] { return sessionPortal.selectionsSet() == 3; }, 5000));
    sessionPortal.applicationPastes();
    ASSERT_TRUE(QTest::qWaitFor([&] { return sessionPortal.pasted().size() == 3; }, 5000));
    EXPECT_EQ(sessionPortal.pasted().constLast(), "the user's own text");
    ::unsetenv("WAYLAND_DISPLAY");
}

// A portal with no clipboard of its own (xdg-desktop-portal 1.16, Debian 12's GNOME): Quillo
// sets the clipboard itself. A dictation made while the dialog is still up does not wait for
// it: after a short wait its text is left on the clipboard with a toast, and the user's old
// text does not come back over it. One made after the answer is pasted.
TEST_F(RemoteDesktopPortalTest, WhileTheDialogIsUpTheTextWaitsOnTheClipboardNotInQuillo) {
    FakeRemoteDesktopPortal sessionPortal(QDBusConnection::connectToBus(
        QDBusConnection::SessionBus, QStringLiteral("fake-session-portal")));
    ASSERT_TRUE(sessionPortal.error().isEmpty()) << sessionPortal.error().toStdString();
    sessionPortal.setOffersClipboard(false);
    sessionPortal.holdStart(true);
    ::setenv("WAYLAND_DISPLAY", "quillo-test-no-compositor", 1);
    ::setenv("XDG_STATE_HOME", QFile::encodeName(dir_.filePath("state")).constData(), 1);
    QSignalSpy toasts(&NotificationCenter::shared(), &NotificationCenter::toast);
    TextInjectionService::prepareBackends();
    ASSERT_TRUE(QTest::qWaitFor([&] { return sessionPortal.calls().contains("Start"); }, 10000));
    EXPECT_FALSE(sessionPortal.clipboardRequested());
    QGuiApplication::clipboard()->setText(QStringLiteral("the user's own text"));

    QElapsedTimer waited;
    waited.start();
    TextInjectionService::typeText("Said while the dialog was up.");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !toasts.isEmpty(); }, 10000));
    EXPECT_LT(waited.elapsed(), TextInjectionService::consentShortWait.count() + 1000);
    EXPECT_EQ(toasts.constFirst().constFirst().toString(), TextInjectionService::textCopiedMessage);
    EXPECT_TRUE(sessionPortal.keys().isEmpty());
    QTest::qWait(static_cast<int>(TextInjectionService::minimumRestoreDelay.count()) + 200);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "Said while the dialog was up.");

    sessionPortal.releaseStart();
    ASSERT_TRUE(QTest::qWaitFor([&] { return sessionPortal.sessionStarted(); }, 10000));
    QTest::qWait(100);
    TextInjectionService::typeText("After the answer.");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sessionPortal.keys().isEmpty(); }, 10000));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "After the answer.");
    EXPECT_EQ(toasts.size(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
}

// Declined: the dictation cannot be pasted nor copied, and the toast says so rather than
// "Text copied".
TEST_F(RemoteDesktopPortalTest, WhenTheDesktopDeclinesBothTheToastDoesNotClaimACopy) {
    FakeRemoteDesktopPortal sessionPortal(QDBusConnection::connectToBus(
        QDBusConnection::SessionBus, QStringLiteral("fake-session-portal")));
    ASSERT_TRUE(sessionPortal.error().isEmpty()) << sessionPortal.error().toStdString();
    sessionPortal.setConsent(1);
    ::setenv("WAYLAND_DISPLAY", "quillo-test-no-compositor", 1);
    ::setenv("XDG_STATE_HOME", QFile::encodeName(dir_.filePath("state")).constData(), 1);
    QSignalSpy toasts(&NotificationCenter::shared(), &NotificationCenter::toast);

    TextInjectionService::typeText("Nowhere to go.");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !toasts.isEmpty(); }, 10000));
    EXPECT_EQ(toasts.constFirst().constFirst().toString(), TextInjectionService::notPastedMessage);
    EXPECT_EQ(sessionPortal.prompts(), 1);
    EXPECT_EQ(sessionPortal.selectionsSet(), 0);
    ::unsetenv("WAYLAND_DISPLAY");
}

// The clipboard allowed but not the keyboard: the text waits on the clipboard, and the first
// toast says why, the later ones only what to do.
TEST_F(RemoteDesktopPortalTest,
       WithoutTheKeyboardTheFirstToastSaysWhyAndTheTextWaitsOnTheClipboard) {
    FakeRemoteDesktopPortal sessionPortal(QDBusConnection::connectToBus(
        QDBusConnection::SessionBus, QStringLiteral("fake-session-portal")));
    ASSERT_TRUE(sessionPortal.error().isEmpty()) << sessionPortal.error().toStdString();
    sessionPortal.setDevicesGranted(0);
    ::setenv("WAYLAND_DISPLAY", "quillo-test-no-compositor", 1);
    ::setenv("XDG_STATE_HOME", QFile::encodeName(dir_.filePath("state")).constData(), 1);
    QSignalSpy toasts(&NotificationCenter::shared(), &NotificationCenter::toast);
    TextInjectionService::prepareBackends();
    ASSERT_TRUE(QTest::qWaitFor([&] { return sessionPortal.sessionStarted(); }, 10000));
    QTest::qWait(100);

    TextInjectionService::typeText("First words.");
    TextInjectionService::typeText("Second words.");
    ASSERT_TRUE(QTest::qWaitFor([&] { return toasts.size() == 2; }, 10000));
    EXPECT_EQ(toasts.at(0).constFirst().toString(),
              "Quillo cannot press Ctrl+V here: the desktop did not grant keyboard control. Text "
              "copied — press Ctrl+V");
    EXPECT_EQ(toasts.at(1).constFirst().toString(), TextInjectionService::textCopiedMessage);
    EXPECT_TRUE(sessionPortal.sessionOwnsClipboard());
    sessionPortal.applicationPastes(); // by hand
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sessionPortal.pasted().isEmpty(); }, 5000));
    EXPECT_EQ(sessionPortal.pasted().constFirst(), "Second words.");
    ::unsetenv("WAYLAND_DISPLAY");
}

} // namespace
} // namespace quillo::app
