/*
 * Maps each download state kind to the lowercase word the views show and compare against.
 */
#include "app/Services/OnDevice/DownloadState.hpp"

namespace quillo::app {

QString DownloadState::name() const {
    switch (kind) {
    case Kind::idle:
        return QStringLiteral("idle");
    case Kind::downloading:
        return QStringLiteral("downloading");
    case Kind::compiling:
        return QStringLiteral("compiling");
    case Kind::ready:
        return QStringLiteral("ready");
    case Kind::error:
        return QStringLiteral("error");
    }
    // Reached only by a value cast from outside the five declared kinds.
    return {};
}

} // namespace quillo::app
