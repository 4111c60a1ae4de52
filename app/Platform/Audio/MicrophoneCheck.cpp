/*
 * Checks the chosen source, falling back to the default, against one listing of the server's
 * sources. It reports muted or available together with that source's description, and sets
 * `chosen` only when the chosen source was the one found.
 */
#include "app/Platform/Audio/MicrophoneCheck.hpp"

#include "app/Platform/Audio/PulseConnection.hpp"

namespace quillo::app {

MicrophoneCheck MicrophoneCheck::run(const std::optional<std::string>& chosen) {
    const auto connection = PulseConnection::shared();
    if (!connection) {
        // Without a connection the default-constructed result reports noSoundServer.
        return {};
    }
    const auto sources = (*connection)->sources();
    const auto checked = [](const PulseSourceInfo& source, std::optional<std::string> which) {
        return MicrophoneCheck{source.isMuted ? Status::muted : Status::available,
                               source.description, std::move(which)};
    };
    // A chosen name that is missing or names a monitor falls through to the default source, and
    // `chosen` is left empty in the result.
    if (chosen) {
        for (const auto& source : sources) {
            if (source.name == *chosen && !source.isMonitor) {
                return checked(source, chosen);
            }
        }
    }
    const auto name = (*connection)->defaultSourceName();
    for (const auto& source : sources) {
        if (name && source.name == *name && !source.isMonitor) {
            return checked(source, std::nullopt);
        }
    }
    // A default name that is missing, unmatched or names a monitor all count as having no
    // microphone.
    return {Status::noMicrophone, {}, std::nullopt};
}

} // namespace quillo::app
