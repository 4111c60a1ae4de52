/*
 * Picks the keystroke backend from Qt's platform plugin, and gives a base text typing that always
 * reports failure.
 */
#include "app/Platform/PasteKeystroke.hpp"

#include "app/Platform/UinputPasteKeystroke.hpp"
#include "app/Platform/X11PasteKeystroke.hpp"

#include <QGuiApplication>

namespace quillo::app {

std::unique_ptr<PasteKeystroke> PasteKeystroke::createForSession() {
    // xcb is Qt's X11 plugin; every other platform, Wayland included, gets the uinput keyboard.
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        return std::make_unique<X11PasteKeystroke>();
    }
    return std::make_unique<UinputPasteKeystroke>();
}

Expected<void, PasteKeystrokeError> PasteKeystroke::type(const QString&) {
    return Unexpected{
        PasteKeystrokeError{QStringLiteral("This keyboard backend cannot type text")}};
}

} // namespace quillo::app
