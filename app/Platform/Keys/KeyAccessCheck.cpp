/*
 * Reports hotkey access. Sessions that don't use evdev count as granted. Evdev sessions need at
 * least one readable event* node under the input directory. fixCommand offers a group change only
 * when access is not granted.
 */
#include "app/Platform/Keys/KeyAccessCheck.hpp"

#include "app/Platform/Keys/KeyEventTap.hpp"

#include <QDir>

#include <unistd.h>

namespace quillo::app {

QString KeyAccessCheck::fixCommand() const {
    if (isGranted) {
        return {};
    }
    return QStringLiteral("sudo usermod -aG input $USER");
}

bool KeyAccessCheck::canReadInputDevices(const QString& inputDirectory) {
    const QDir directory(inputDirectory);
    for (const QString& node : directory.entryList({QStringLiteral("event*")}, QDir::System)) {
        // access() checks the real user's read permission, and one readable node is enough.
        if (::access(QFile::encodeName(directory.filePath(node)).constData(), R_OK) == 0) {
            return true;
        }
    }
    return false;
}

KeyAccessCheck KeyAccessCheck::run() {
    if (!KeyEventTap::sessionUsesEvdev()) {
        return {false, true};
    }
    return {true, canReadInputDevices()};
}

} // namespace quillo::app
