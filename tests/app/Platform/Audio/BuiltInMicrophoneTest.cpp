/*
 * Checks how the machine's own microphone is picked from a list of PulseAudio sources, how a
 * firmware vendor string is cut down to the one word that choice uses, and that the sleep watcher
 * reports a wake-up only when it comes from logind's bus name. The sleep test runs on a private
 * session bus, where one connection claims logind's name and another sends the same signal without
 * it.
 */
#include "app/Platform/Audio/BuiltInMicrophone.hpp"

#include "app/Platform/Session/SleepWatcher.hpp"
#include "app/support/PrivateSessionBus.hpp"
#include "app/support/QtTestApp.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace quillo::app {
namespace {

TEST(BuiltInMicrophoneTest, RecognisesTheMachinesOwnMicrophone) {
    struct Case {
        PulseSourceInfo source;
        bool builtIn;
    };
    // The first four cases are expected built-in, the last three not; the Lenovo case is judged
    // with the vendor word "lenovo" passed below.
    const std::vector<Case> cases = {
        {{"alsa_input.pci.analog", "Built-in Audio Analog Stereo", "", "", false}, true},
        {{"alsa_input.pci.mic", "Family 17h HD Audio", "internal", "", false}, true},
        {{"alsa_input.pci.port", "HDA Intel PCH", "",
          "analog-input-internal-mic Internal Microphone", false},
         true},
        {{"alsa_input.pci.lenovo", "LENOVO ThinkPad Microphone", "", "", false}, true},
        {{"alsa_input.usb-blue", "Yeti Stereo Microphone", "microphone",
          "analog-input-mic Microphone", false},
         false},
        {{"bluez_input.airpods", "AirPods Pro", "headset", "", false}, false},
        // A monitor of the speakers is no microphone, whatever it is called.
        {{"alsa_output.pci.monitor", "Monitor of Built-in Audio", "internal", "", true}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isBuiltInMicrophone(c.source, "lenovo"), c.builtIn) << c.source.description;
    }
    std::vector<PulseSourceInfo> list;
    for (const Case& c : cases) {
        list.push_back(c.source);
    }
    // Four entries qualify, so the expected answer shows that list order decides.
    EXPECT_EQ(findBuiltInMicrophone(list, "lenovo"), "alsa_input.pci.analog") << "first in order";
    // Dropping the first four leaves the USB microphone, the headset and the monitor, none of
    // which qualifies, so nothing is found.
    EXPECT_EQ(findBuiltInMicrophone(std::span(list).subspan(4), "lenovo"), std::nullopt);
}

TEST(BuiltInMicrophoneTest, ReducesTheFirmwareVendorToOneWord) {
    EXPECT_EQ(machineVendorWord("LENOVO\n"), "lenovo");
    EXPECT_EQ(machineVendorWord("Dell Inc."), "dell");
    EXPECT_EQ(machineVendorWord("ASUSTeK COMPUTER INC."), "asustek");
    // Placeholder vendor strings reduce to an empty word, like an empty input.
    EXPECT_EQ(machineVendorWord("To Be Filled By O.E.M."), "");
    EXPECT_EQ(machineVendorWord("System manufacturer"), "");
    EXPECT_EQ(machineVendorWord(""), "");
    // An empty vendor word must not make every source "built-in".
    EXPECT_FALSE(isBuiltInMicrophone({"usb", "USB Audio", "", "", false}, ""));
}

// logind's wake-up signal, sent from a connection that owns logind's name on a bus of the test.
TEST(SleepWatcherTest, ReportsWakeUpFromLogindOnly) {
    test::ensureQtApp();
    const test::PrivateSessionBus& bus = test::PrivateSessionBus::instance();
    QDBusConnection logind = bus.connect(QStringLiteral("fake-logind"));
    ASSERT_TRUE(logind.registerService(QStringLiteral("org.freedesktop.login1")));
    QDBusConnection impostor = bus.connect(QStringLiteral("impostor"));

    // The watcher gets its own connection, so each signal reaches it from a distinct sender.
    SleepWatcher watcher(bus.connect(QStringLiteral("watcher")), nullptr);
    ASSERT_TRUE(watcher.isWatching());
    QSignalSpy resumed(&watcher, &SleepWatcher::resumed);
    auto prepareForSleep = [](bool goingToSleep) {
        QDBusMessage signal = QDBusMessage::createSignal(
            QStringLiteral("/org/freedesktop/login1"),
            QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"));
        signal << goingToSleep;
        return signal;
    };
    // The impostor's wake-up must be ignored, and logind's going-to-sleep (true) must not count,
    // so exactly one resume is expected.
    impostor.send(prepareForSleep(false));
    logind.send(prepareForSleep(true));
    logind.send(prepareForSleep(false));
    ASSERT_TRUE(resumed.wait(5000));
    // A short extra wait gives any stray second signal time to arrive before counting.
    QTest::qWait(200);
    EXPECT_EQ(resumed.count(), 1);

    // Releasing the name and closing both connections leaves no owner of logind's name on the bus
    // instance.
    logind.unregisterService(QStringLiteral("org.freedesktop.login1"));
    QDBusConnection::disconnectFromBus(QStringLiteral("fake-logind"));
    QDBusConnection::disconnectFromBus(QStringLiteral("impostor"));

    // Where there is no system bus (as in this test desktop) the watcher stays quiet.
    SleepWatcher onSystemBus;
    // A default watcher watches exactly when the system bus is connected.
    EXPECT_EQ(onSystemBus.isWatching(), QDBusConnection::systemBus().isConnected());
}

} // namespace
} // namespace quillo::app
