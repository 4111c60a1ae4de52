/*
 * Default typing for paste backends that do not type text themselves: it always returns an error.
 */
#include "app/Platform/Paste/PasteKeystroke.hpp"

namespace quillo::app {

Expected<void, PasteKeystrokeError> PasteKeystroke::type(const QString&) {
    return Unexpected{
        PasteKeystrokeError{QStringLiteral("This keyboard backend cannot type text")}};
}

} // namespace quillo::app
