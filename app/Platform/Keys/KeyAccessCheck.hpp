#pragma once

#include <QString>

namespace quillo::app {

// Whether Quillo can see the hotkey in this session. Under X11 it always can. Under Wayland it
// reads the keyboards under /dev/input, which needs membership of the `input` group; the fix
// is one command and a new login.
struct KeyAccessCheck {
    bool usesEvdev = false; // Wayland or the console: the keys come from /dev/input
    bool isGranted = false;

    // The command that grants the access, for the user to run; empty when nothing is to fix.
    QString fixCommand() const;

    static KeyAccessCheck run();
    // Any keyboard-like event node under `inputDirectory` that this process may read.
    static bool canReadInputDevices(const QString& inputDirectory = QStringLiteral("/dev/input"));
};

} // namespace quillo::app
