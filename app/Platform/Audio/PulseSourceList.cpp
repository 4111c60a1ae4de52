#include "app/Platform/Audio/PulseSourceList.hpp"

#include <pulse/pulseaudio.h>

namespace quillo::app {

// Touched only with the connection's lock held (the event thread holds it in callbacks).
struct PulseSourceList::State {
    pa_context* context = nullptr;
    ChangeHandler changed;
    bool alive = true;
    bool querying = false; // a list query is in flight
    bool stale = false;    // a source event came while it was
};

namespace {

struct ListQuery {
    std::shared_ptr<PulseSourceList::State> state;
    std::vector<AudioSource> sources;
};

void startQuery(const std::shared_ptr<PulseSourceList::State>& state);

std::string propertyOf(pa_proplist* properties, const char* key) {
    const char* value = properties != nullptr ? pa_proplist_gets(properties, key) : nullptr;
    return value != nullptr ? value : "";
}

void collect(pa_context* /*context*/, const pa_source_info* info, int eol, void* userdata) {
    auto* query = static_cast<ListQuery*>(userdata);
    if (eol == 0 && info != nullptr) {
        if (info->monitor_of_sink == PA_INVALID_INDEX && info->name != nullptr) {
            AudioSource source;
            source.name = info->name;
            source.description = info->description != nullptr && info->description[0] != '\0'
                                     ? info->description
                                     : info->name;
            source.isBluetooth =
                PulseSourceList::isBluetooth(propertyOf(info->proplist, PA_PROP_DEVICE_BUS),
                                             propertyOf(info->proplist, PA_PROP_DEVICE_API));
            query->sources.push_back(std::move(source));
        }
        return;
    }
    // The end of the list, or the query failed (eol < 0): the query is over either way.
    std::unique_ptr<ListQuery> owned(query);
    auto& state = *owned->state;
    state.querying = false;
    if (!state.alive) {
        return;
    }
    if (state.stale) {
        startQuery(owned->state); // the list changed meanwhile: only the newer one counts
        return;
    }
    if (eol > 0) {
        state.changed(std::move(owned->sources));
    }
}

void startQuery(const std::shared_ptr<PulseSourceList::State>& state) {
    if (state->querying) {
        state->stale = true; // read again once the running query is over
        return;
    }
    auto query = std::make_unique<ListQuery>();
    query->state = state;
    pa_operation* operation = pa_context_get_source_info_list(state->context, collect, query.get());
    if (operation == nullptr) {
        return; // the connection is breaking; its loss is reported separately
    }
    state->querying = true;
    state->stale = false;
    query.release(); // collect owns it now and frees it at the end of the list
    pa_operation_unref(operation);
}

} // namespace

bool PulseSourceList::isBluetooth(std::string_view bus, std::string_view api) {
    return bus == "bluetooth" || api == "bluez";
}

std::unique_ptr<PulseSourceList> PulseSourceList::watch(std::shared_ptr<PulseConnection> connection,
                                                        ChangeHandler changed,
                                                        std::function<void()> lost) {
    std::unique_ptr<PulseSourceList> list(new PulseSourceList());
    list->connection_ = std::move(connection);
    list->state_ = std::make_shared<State>();
    list->state_->context = list->connection_->context();
    list->state_->changed = std::move(changed);
    std::weak_ptr<State> weak = list->state_;
    list->watch_ = list->connection_->watchSources(
        [weak] {
            if (const auto state = weak.lock(); state && state->alive) {
                startQuery(state);
            }
        },
        std::move(lost));
    PulseConnection::Lock lock(*list->connection_);
    startQuery(list->state_);
    return list;
}

PulseSourceList::~PulseSourceList() {
    connection_->unwatchSources(watch_);
    PulseConnection::Lock lock(*connection_);
    state_->alive = false; // a query still in flight ends without a word
}

} // namespace quillo::app
