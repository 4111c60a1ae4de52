#pragma once

#include "base/Expected.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct pa_threaded_mainloop;
struct pa_context;
struct pa_operation;

namespace quillo::app {

// Why a connection to the sound server could not be made.
enum class PulseConnectionError {
    unavailable,  // no server answers (none running, socket missing, connection dropped)
    accessDenied, // the server refused this client
};

// What Quillo needs to know about one capture source of the sound server.
struct PulseSourceInfo {
    std::string name;
    std::string description;
    std::string formFactor; // "device.form_factor", e.g. "internal", "webcam", "headset"
    std::string activePort; // name and description of the active port, joined
    bool isMonitor = false; // the monitor of a sink, not a microphone
    bool isMuted = false;
};

// One client connection to PulseAudio (or PipeWire's PulseAudio server) with its own event
// thread. Every libpulse call made outside that thread must hold `Lock`.
class PulseConnection {
public:
    // The process-wide connection, made on first use and made again after it broke.
    static Expected<std::shared_ptr<PulseConnection>, PulseConnectionError> shared();
    static Expected<std::shared_ptr<PulseConnection>, PulseConnectionError> open();

    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;
    ~PulseConnection();

    class Lock {
    public:
        explicit Lock(PulseConnection& connection);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        PulseConnection& connection_;
    };

    pa_threaded_mainloop* mainloop() const { return mainloop_; }
    pa_context* context() const { return context_; }
    bool isReady();

    // Waits (holding Lock) until the operation has finished or was cancelled; unrefs it.
    // Returns false when the operation could not even be started.
    bool await(pa_operation* operation);

    // Blocking queries; they hold the lock themselves. Never call them on the event thread.
    std::optional<std::string> defaultSourceName();
    std::vector<PulseSourceInfo> sources();

    // Asks whether any stream plays into a sink and is not corked (paused). `done` runs on
    // the event thread, once; a broken connection answers false.
    void queryActiveOutput(std::function<void(bool)> done);

    // Follows the server's source events (a source added, removed or changed) through one
    // subscription shared by every watcher. Both functions run on the event thread with the
    // lock held, so they must not block; `lost` runs once when the connection breaks, after
    // which no more events come. Holds the lock itself; never call it on the event thread.
    using WatchId = std::uint64_t;
    WatchId watchSources(std::function<void()> changed, std::function<void()> lost);
    // No call of the watcher's functions starts after this returns.
    void unwatchSources(WatchId id);

private:
    struct SourceWatch {
        WatchId id;
        std::function<void()> changed;
        std::function<void()> lost;
    };

    PulseConnection() = default;
    static void onContextState(pa_context* context, void* userdata);
    void notifySourceWatches(); // lock held

    pa_threaded_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;
    // Touched with the lock held only.
    std::vector<SourceWatch> sourceWatches_;
    WatchId nextWatch_ = 1;
    bool subscribed_ = false;
};

} // namespace quillo::app
