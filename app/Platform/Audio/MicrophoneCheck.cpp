#include "app/Platform/Audio/MicrophoneCheck.hpp"

#include "app/Platform/Audio/PulseConnection.hpp"

namespace quillo::app {

MicrophoneCheck MicrophoneCheck::run() {
    const auto connection = PulseConnection::shared();
    if (!connection) {
        return {};
    }
    const auto name = (*connection)->defaultSourceName();
    for (const auto& source : (*connection)->sources()) {
        if (name && source.name == *name && !source.isMonitor) {
            return {source.isMuted ? Status::muted : Status::available, source.description};
        }
    }
    return {Status::noMicrophone, {}};
}

} // namespace quillo::app
