#pragma once

#include "base/Expected.hpp"

#include <QByteArray>
#include <QString>

struct _XDisplay;

namespace quillo::app {

// What every XTest key sender needs: a display connection whose server has the XTest extension,
// and a way to let go of the modifier keys the user is still holding (the X server merges
// synthetic and physical key state, so a held Alt would turn Ctrl+V into Ctrl+Alt+V).
namespace X11TestKeyboard {

// Opens the display (the default one for an empty name); fails, with nothing left open, when it
// cannot be opened or has no XTest.
Expected<_XDisplay*, QString> open(const QByteArray& displayName);

// Releases every modifier key that is down, Control too unless `keepControl`; Caps Lock stays.
// The user lets go of the key later; that second release changes nothing.
void releaseHeldModifiers(_XDisplay* display, bool keepControl);

} // namespace X11TestKeyboard

} // namespace quillo::app
