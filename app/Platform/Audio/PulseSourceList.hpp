#pragma once

#include "app/Platform/Audio/AudioSource.hpp"
#include "app/Platform/Audio/PulseConnection.hpp"

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace quillo::app {

// The sound server's microphones, followed as they come and go: the list is read once at the
// start and again after source events (a subscription on the connection, no polling). Monitors
// of outputs are left out. Both functions run on the connection's event thread: `changed` with
// the whole list after each change, `lost` once when the connection breaks (nothing follows).
class PulseSourceList {
public:
    using ChangeHandler = std::function<void(std::vector<AudioSource>)>;

    static std::unique_ptr<PulseSourceList> watch(std::shared_ptr<PulseConnection> connection,
                                                  ChangeHandler changed,
                                                  std::function<void()> lost);
    // No call of either function starts after this returns. Never destroy it on the event
    // thread (from inside one of its functions).
    ~PulseSourceList();
    PulseSourceList(const PulseSourceList&) = delete;
    PulseSourceList& operator=(const PulseSourceList&) = delete;

    // Whether a source's properties say it is Bluetooth ("device.bus" or "device.api").
    static bool isBluetooth(std::string_view bus, std::string_view api);

    struct State; // shared with the list queries in flight

private:
    PulseSourceList() = default;

    std::shared_ptr<PulseConnection> connection_;
    std::shared_ptr<State> state_;
    PulseConnection::WatchId watch_ = 0;
};

} // namespace quillo::app
