// Feeds arbitrary bytes as the settings file (~/.config/Quillo/Quillo.conf) and reads every
// setting, as a launch does. Any file ends in usable values.

#include "app/State/AppState.hpp"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static int argc = 1;
    static char name[] = "quillo_fuzz_settings";
    static char* argv[] = {name, nullptr};
    static const QCoreApplication app(argc, argv);
    static const QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("Quillo.conf"));
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            return 0;
        }
        file.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size));
    }
    quillo::app::AppState state(std::make_unique<QSettings>(path, QSettings::IniFormat));
    (void)state.muteSystemAudio();
    (void)state.enableFormatting();
    (void)state.useNotchMode();
    (void)state.hotkeyConfig().symbol();
    (void)state.vocabulary();
    (void)state.buildPrompt();
    return 0;
}
