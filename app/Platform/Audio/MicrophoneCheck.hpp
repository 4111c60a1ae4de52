#pragma once

#include <optional>
#include <string>

namespace quillo::app {

// Whether the sound server offers a microphone Quillo can record from: the chosen source (else
// the default one) exists, is not the monitor of an output, and is not muted.
struct MicrophoneCheck {
    enum class Status { available, muted, noMicrophone, noSoundServer };

    Status status = Status::noSoundServer;
    std::string description;           // the source's own name for itself, when there is one
    std::optional<std::string> chosen; // the chosen source when it was the one checked

    bool isAvailable() const { return status == Status::available; }

    // Asks the sound server; blocks for one round trip, so call it off the main thread.
    // `chosen` is checked while it is connected; the default source otherwise.
    static MicrophoneCheck run(const std::optional<std::string>& chosen = std::nullopt);
};

} // namespace quillo::app
