/*
 * Wraps one libpulse threaded mainloop and its context. open() builds both, starts the event
 * thread and blocks until the context is ready, has failed, or a three-second timer fires;
 * shared() keeps one such connection per process and opens a new one once the old one is no longer
 * ready. The blocking queries take the mainloop lock, start an operation whose callback fills a
 * struct on the caller's stack, and sleep in await() until the operation leaves the running state,
 * while queryActiveOutput hands a heap query to its callback and returns at once. Source watchers
 * share one subscription, and onContextState wakes every waiter on each state change and reports a
 * loss to each watcher.
 */
#include "app/Platform/Audio/PulseConnection.hpp"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <utility>

namespace quillo::app {
namespace {

// A missing property list and a missing key both give an empty string, so callers store "" instead
// of checking for null.
std::string propertyOf(pa_proplist* properties, const char* key) {
    const char* value = properties != nullptr ? pa_proplist_gets(properties, key) : nullptr;
    return value != nullptr ? value : "";
}

struct SourceListQuery {
    pa_threaded_mainloop* mainloop;
    std::vector<PulseSourceInfo> sources;
};

// Runs on the event thread once per source, then once more with eol set; only that last call
// signals, which, with await()'s state callback, ends the caller's wait.
void collectSource(pa_context* /*context*/, const pa_source_info* info, int eol, void* userdata) {
    auto* query = static_cast<SourceListQuery*>(userdata);
    if (eol != 0 || info == nullptr) {
        pa_threaded_mainloop_signal(query->mainloop, 0);
        return;
    }
    PulseSourceInfo source;
    source.name = info->name != nullptr ? info->name : "";
    source.description = info->description != nullptr ? info->description : "";
    source.formFactor = propertyOf(info->proplist, PA_PROP_DEVICE_FORM_FACTOR);
    if (info->active_port != nullptr) {
        // Joined with one space: a port named "analog-input-mic" described as "Microphone" becomes
        // "analog-input-mic Microphone".
        source.activePort =
            std::string(info->active_port->name != nullptr ? info->active_port->name : "") + " " +
            (info->active_port->description != nullptr ? info->active_port->description : "");
    }
    // A source that monitors a sink carries that sink's index; a microphone carries
    // PA_INVALID_INDEX.
    source.isMonitor = info->monitor_of_sink != PA_INVALID_INDEX;
    source.isMuted = info->mute != 0;
    query->sources.push_back(std::move(source));
}

struct ServerInfoQuery {
    pa_threaded_mainloop* mainloop;
    std::optional<std::string> defaultSource;
};

void collectServerInfo(pa_context* /*context*/, const pa_server_info* info, void* userdata) {
    auto* query = static_cast<ServerInfoQuery*>(userdata);
    // An empty default name leaves defaultSource as nullopt rather than holding "".
    if (info != nullptr && info->default_source_name != nullptr &&
        info->default_source_name[0] != '\0') {
        query->defaultSource = info->default_source_name;
    }
    pa_threaded_mainloop_signal(query->mainloop, 0);
}

struct ActiveOutputQuery {
    std::function<void(bool)> done;
    bool playing = false;
};

void collectSinkInput(pa_context* /*context*/, const pa_sink_input_info* info, int eol,
                      void* userdata) {
    auto* query = static_cast<ActiveOutputQuery*>(userdata);
    // One uncorked sink input is enough: once playing is true, later entries cannot turn it back
    // to false.
    if (eol == 0 && info != nullptr) {
        query->playing = query->playing || info->corked == 0;
        return;
    }
    // End of the list, or the query failed (eol < 0): answer once and free the query.
    std::unique_ptr<ActiveOutputQuery> owned(query);
    // A failed list (eol < 0) answers false even if entries seen before the failure were playing.
    owned->done(owned->playing && eol > 0);
}

// Measured on libpulse's monotonic rtclock, not wall time.
constexpr pa_usec_t connectTimeoutUsec = 3 * PA_USEC_PER_SEC;

struct ConnectTimeout {
    pa_threaded_mainloop* mainloop;
    bool expired = false;
};

void onConnectTimeout(pa_mainloop_api* /*api*/, pa_time_event* /*event*/,
                      const struct timeval* /*time*/, void* userdata) {
    auto* timeout = static_cast<ConnectTimeout*>(userdata);
    // Read by open() after it wakes; the struct lives on open()'s stack, so the timer must be
    // freed before open() returns.
    timeout->expired = true;
    pa_threaded_mainloop_signal(timeout->mainloop, 0);
}

// Guards only sharedConnection; libpulse calls on the connection itself use its mainloop lock.
std::mutex sharedMutex;
std::shared_ptr<PulseConnection> sharedConnection;

} // namespace

PulseConnection::Lock::Lock(PulseConnection& connection) : connection_(connection) {
    // While this is held the event thread runs no callbacks, so state read under it cannot change
    // midway.
    pa_threaded_mainloop_lock(connection_.mainloop_);
}

PulseConnection::Lock::~Lock() {
    pa_threaded_mainloop_unlock(connection_.mainloop_);
}

Expected<std::shared_ptr<PulseConnection>, PulseConnectionError> PulseConnection::shared() {
    // Held for the whole open, so concurrent first callers wait for one connection instead of each
    // opening their own.
    std::lock_guard guard(sharedMutex);
    if (sharedConnection && sharedConnection->isReady()) {
        return sharedConnection;
    }
    // A broken connection is dropped before reopening, so a failed open caches nothing and the
    // next call tries again; earlier holders keep their copy alive.
    sharedConnection.reset();
    auto opened = open();
    if (opened) {
        sharedConnection = *opened;
    }
    return opened;
}

Expected<std::shared_ptr<PulseConnection>, PulseConnectionError> PulseConnection::open() {
    // The constructor is private, so make_shared cannot reach it.
    std::shared_ptr<PulseConnection> connection(new PulseConnection());
    connection->mainloop_ = pa_threaded_mainloop_new();
    if (connection->mainloop_ == nullptr) {
        return Unexpected{PulseConnectionError::unavailable};
    }
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(connection->mainloop_);
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Quillo");
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, "quillo");
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ICON_NAME, "audio-input-microphone");
    connection->context_ = pa_context_new_with_proplist(api, "Quillo", properties);
    pa_proplist_free(properties);
    if (connection->context_ == nullptr) {
        return Unexpected{PulseConnectionError::unavailable};
    }
    // The raw pointer stays valid because the destructor clears this callback before the context
    // goes.
    pa_context_set_state_callback(connection->context_, onContextState, connection.get());

    // Taken before the event thread starts, so no state change can slip between reading the state
    // and waiting for it.
    Lock lock(*connection);
    if (pa_threaded_mainloop_start(connection->mainloop_) < 0 ||
        pa_context_connect(connection->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        return Unexpected{pa_context_errno(connection->context_) == PA_ERR_ACCESS
                              ? PulseConnectionError::accessDenied
                              : PulseConnectionError::unavailable};
    }
    // A server that accepts the socket but never answers must not hang the caller.
    ConnectTimeout timeout{connection->mainloop_};
    pa_time_event* timer = pa_context_rttime_new(
        connection->context_, pa_rtclock_now() + connectTimeoutUsec, onConnectTimeout, &timeout);
    pa_context_state_t state = pa_context_get_state(connection->context_);
    // Woken by onContextState or onConnectTimeout. A server that accepts the socket but never
    // answers keeps the state short of READY; after three seconds expired is set, the loop ends
    // and open() reports unavailable.
    while (PA_CONTEXT_IS_GOOD(state) && state != PA_CONTEXT_READY && !timeout.expired) {
        pa_threaded_mainloop_wait(connection->mainloop_);
        state = pa_context_get_state(connection->context_);
    }
    if (timer != nullptr) {
        // Freed with the lock still held, so the timer cannot fire after timeout leaves scope.
        api->time_free(timer);
    }
    if (state == PA_CONTEXT_READY) {
        return connection;
    }
    return Unexpected{pa_context_errno(connection->context_) == PA_ERR_ACCESS
                          ? PulseConnectionError::accessDenied
                          : PulseConnectionError::unavailable};
}

PulseConnection::~PulseConnection() {
    if (mainloop_ != nullptr) {
        // Stops the event thread first, so no callback runs while the context is torn down; an
        // open() that failed before the context existed leaves context_ null and skips that part.
        pa_threaded_mainloop_stop(mainloop_);
    }
    if (context_ != nullptr) {
        // Cleared so the state changes caused by disconnecting do not reach this half-destroyed
        // object.
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
    }
    if (mainloop_ != nullptr) {
        pa_threaded_mainloop_free(mainloop_);
    }
}

void PulseConnection::onContextState(pa_context* context, void* userdata) {
    auto* connection = static_cast<PulseConnection*>(userdata);
    // Signals before anything else, so open() and await() wake on every change and reread the
    // state.
    pa_threaded_mainloop_signal(connection->mainloop_, 0);
    if (PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) {
        return;
    }
    // Each watcher hears of the loss once; a watcher may go away from its own function.
    const auto watches = std::exchange(connection->sourceWatches_, {});
    // The list was emptied before these calls, so a later failure callback finds no watcher to
    // tell again.
    for (const SourceWatch& watch : watches) {
        if (watch.lost) {
            watch.lost();
        }
    }
}

void PulseConnection::notifySourceWatches() {
    // Copied so a changed() that alters sourceWatches_ cannot invalidate this loop.
    const auto watches = sourceWatches_;
    for (const SourceWatch& watch : watches) {
        watch.changed();
    }
}

PulseConnection::WatchId PulseConnection::watchSources(std::function<void()> changed,
                                                       std::function<void()> lost) {
    Lock lock(*this);
    // An id is used up even on a broken connection, so ids stay unique.
    const WatchId id = nextWatch_++;
    if (pa_context_get_state(context_) != PA_CONTEXT_READY) {
        if (lost) {
            lost(); // already broken: no event will ever come
        }
        return id;
    }
    sourceWatches_.push_back({id, std::move(changed), std::move(lost)});
    // Subscribes once per connection; if the request cannot start, subscribed_ stays false and the
    // next watchSources tries again.
    if (!subscribed_) {
        pa_context_set_subscribe_callback(
            context_,
            [](pa_context* /*context*/, pa_subscription_event_type_t type, std::uint32_t /*index*/,
               void* userdata) {
                // Only source events pass, whether a source was added, changed or removed.
                if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SOURCE) {
                    static_cast<PulseConnection*>(userdata)->notifySourceWatches();
                }
            },
            this);
        pa_operation* operation =
            pa_context_subscribe(context_, PA_SUBSCRIPTION_MASK_SOURCE, nullptr, nullptr);
        if (operation != nullptr) {
            pa_operation_unref(operation);
            subscribed_ = true;
        }
    }
    return id;
}

void PulseConnection::unwatchSources(WatchId id) {
    Lock lock(*this);
    // An unknown id removes nothing.
    std::erase_if(sourceWatches_, [id](const SourceWatch& watch) { return watch.id == id; });
}

bool PulseConnection::isReady() {
    Lock lock(*this);
    return pa_context_get_state(context_) == PA_CONTEXT_READY;
}

bool PulseConnection::await(pa_operation* operation) {
    // The caller must hold Lock; a null operation means it never started and nothing is waited
    // for.
    if (operation == nullptr) {
        return false;
    }
    // Wake up when it finishes, also for operations whose own callback does not signal.
    pa_operation_set_state_callback(
        operation,
        [](pa_operation* /*operation*/, void* userdata) {
            pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0);
        },
        mainloop_);
    // The wait releases the lock while sleeping; the loop rechecks because context state changes
    // and other callbacks signal too.
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
        pa_threaded_mainloop_wait(mainloop_);
    }
    pa_operation_unref(operation);
    // True also for a cancelled operation, so a query struct may hold a partial result.
    return true;
}

std::optional<std::string> PulseConnection::defaultSourceName() {
    Lock lock(*this);
    ServerInfoQuery query{mainloop_, std::nullopt};
    // If the query fails, defaultSource stays nullopt.
    await(pa_context_get_server_info(context_, collectServerInfo, &query));
    return query.defaultSource;
}

std::vector<PulseSourceInfo> PulseConnection::sources() {
    Lock lock(*this);
    SourceListQuery query{mainloop_, {}};
    // Monitor sources are included; each entry carries isMonitor for callers to filter.
    await(pa_context_get_source_info_list(context_, collectSource, &query));
    return std::move(query.sources);
}

void PulseConnection::queryActiveOutput(std::function<void(bool)> done) {
    // Allocated before taking the lock; ownership moves to collectSinkInput only once the
    // operation exists.
    auto query = std::make_unique<ActiveOutputQuery>();
    query->done = std::move(done);
    Lock lock(*this);
    pa_operation* operation =
        pa_context_get_sink_input_info_list(context_, collectSinkInput, query.get());
    if (operation == nullptr) {
        // No operation started, so the answer is false and comes at once, on this thread, before
        // this returns.
        query->done(false);
        return;
    }
    query.release(); // collectSinkInput owns it now and frees it at the end of the list
    pa_operation_unref(operation);
}

} // namespace quillo::app
