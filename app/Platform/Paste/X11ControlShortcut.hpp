#pragma once

#include "base/Expected.hpp"

#include <QByteArray>
#include <QString>

struct _XDisplay;

namespace quillo::app {

struct KeystrokeError {
    QString description;
};

// Sends Ctrl plus one key through XTest to whatever window has keyboard focus. The X server
// merges synthetic and physical key state, so every other modifier key that is down is released
// first; otherwise a held Alt would turn Ctrl+V into Ctrl+Alt+V.
class X11ControlShortcut {
public:
    explicit X11ControlShortcut(QByteArray displayName = {});
    ~X11ControlShortcut();
    X11ControlShortcut(const X11ControlShortcut&) = delete;
    X11ControlShortcut& operator=(const X11ControlShortcut&) = delete;

    // Ctrl plus the key of a lower-case letter ('c' copies, 'v' pastes).
    Expected<void, KeystrokeError> send(char letter);

private:
    Expected<void, KeystrokeError> connect();

    QByteArray displayName_;
    _XDisplay* display_ = nullptr;
};

} // namespace quillo::app
