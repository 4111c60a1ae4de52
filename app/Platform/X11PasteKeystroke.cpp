/*
 * Sends Ctrl+V through its X11ControlShortcut, carrying that shortcut's error description over
 * into a PasteKeystrokeError.
 */
#include "app/Platform/X11PasteKeystroke.hpp"

#include <utility>

namespace quillo::app {

X11PasteKeystroke::X11PasteKeystroke(QByteArray displayName) : shortcut_(std::move(displayName)) {}

Expected<void, PasteKeystrokeError> X11PasteKeystroke::send() {
    if (auto sent = shortcut_.send('v'); !sent) {
        return Unexpected{PasteKeystrokeError{sent.error().description}};
    }
    return {};
}

} // namespace quillo::app
