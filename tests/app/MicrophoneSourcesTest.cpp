// The microphone list as the settings window and the recorder see it, against the tests' own
// PulseAudio daemon: sources plugged in and out while it runs, monitors left out, Bluetooth
// headsets labelled.
#include "app/Services/Recording/MicrophoneSources.hpp"

#include "app/support/PrivatePulseServer.hpp"
#include "app/support/QtTestApp.hpp"

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace quillo::app {
namespace {

using test::LoadedModule;

QStringList labels(const MicrophoneSources& sources) {
    QStringList result;
    for (const AudioSource& source : sources.sources()) {
        result << MicrophoneSources::label(source);
    }
    return result;
}

TEST(MicrophoneSourcesTest, FollowsSourcesAsTheyComeAndGoWithoutMonitors) {
    test::ensureQtApp();
    test::PrivatePulseServer::instance();
    MicrophoneSources sources;
    sources.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return sources.isKnown(); }, 10'000));
    EXPECT_EQ(labels(sources), QStringList{"VirtualMic"}) << "vsink's monitor is no microphone";

    LoadedModule studio({"module-sine-source", "source_name=studio",
                         "source_properties=device.description=StudioMic"});
    LoadedModule headset({"module-sine-source", "source_name=bluez_input.headset",
                          "source_properties=\"device.description=WH-1000XM4 "
                          "device.bus=bluetooth device.form_factor=headset\""});
    LoadedModule speakers(
        {"module-null-sink", "sink_name=speakers", "sink_properties=device.description=Speakers"});
    const QStringList plugged{"VirtualMic", "StudioMic", "WH-1000XM4 (Bluetooth headset)"};
    EXPECT_TRUE(QTest::qWaitFor([&] { return labels(sources) == plugged; }, 10'000))
        << labels(sources).join(", ").toStdString();
    EXPECT_TRUE(sources.contains("bluez_input.headset"));
    EXPECT_FALSE(sources.contains("speakers.monitor"));

    // The menu: the default first, then each source by name and label.
    QVariantList expected{
        QVariantMap{{"name", ""}, {"label", "Default microphone"}},
        QVariantMap{{"name", "vmic"}, {"label", "VirtualMic"}},
        QVariantMap{{"name", "studio"}, {"label", "StudioMic"}},
        QVariantMap{{"name", "bluez_input.headset"}, {"label", "WH-1000XM4 (Bluetooth headset)"}}};
    EXPECT_EQ(sources.choices(""), expected);

    // Unplugged: gone from the list, but a choice of it stays in the menu, marked, by the
    // name it had.
    QSignalSpy changed(&sources, &MicrophoneSources::sourcesChanged);
    headset.unload();
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return labels(sources) == QStringList{"VirtualMic", "StudioMic"};
        },
        10'000))
        << labels(sources).join(", ").toStdString();
    EXPECT_GE(changed.count(), 1);
    expected.removeLast();
    expected.append(QVariantMap{{"name", "bluez_input.headset"},
                                {"label", "WH-1000XM4 (Bluetooth headset) (not connected)"}});
    EXPECT_EQ(sources.choices("bluez_input.headset"), expected);
    EXPECT_EQ(sources.labelFor("never.seen"), "never.seen");
}

} // namespace
} // namespace quillo::app
