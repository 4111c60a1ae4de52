/*
 * Creates the session's clipboard backend once, on first use, and returns it by reference.
 */
#include "app/Platform/Clipboard/Clipboard.hpp"

#include "app/Platform/Backends.hpp"

namespace quillo::app {

Clipboard& Clipboard::forSession() {
    static const std::unique_ptr<Clipboard> instance = makeClipboard();
    return *instance;
}

} // namespace quillo::app
