#include "app/Platform/Paste/PasteKeystroke.hpp"

#include "app/Platform/Backends.hpp"

namespace quillo::app {

std::unique_ptr<PasteKeystroke> PasteKeystroke::createForSession() {
    return makePasteKeystroke();
}

Expected<void, PasteKeystrokeError> PasteKeystroke::type(const QString&) {
    return Unexpected{
        PasteKeystrokeError{QStringLiteral("This keyboard backend cannot type text")}};
}

} // namespace quillo::app
