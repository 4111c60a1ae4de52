#pragma once

#include <string>

namespace quillo::app {

// Whether the sound server offers a microphone Quillo can record from: the default source
// exists, is not the monitor of an output, and is not muted.
struct MicrophoneCheck {
    enum class Status { available, muted, noMicrophone, noSoundServer };

    Status status = Status::noSoundServer;
    std::string description; // the source's own name for itself, when there is one

    bool isAvailable() const { return status == Status::available; }

    // Asks the sound server; blocks for one round trip, so call it off the main thread.
    static MicrophoneCheck run();
};

} // namespace quillo::app
