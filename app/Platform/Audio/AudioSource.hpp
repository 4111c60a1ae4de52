#pragma once

#include <string>

namespace quillo::app {

// A microphone the sound server offers (never the monitor of an output): `name` is the
// server's stable key for it, `description` what the desktop shows people.
struct AudioSource {
    std::string name;
    std::string description;
    bool isBluetooth = false; // a Bluetooth headset's microphone

    bool operator==(const AudioSource&) const = default;
};

} // namespace quillo::app
