/*
 * Runs a minimal Wayland server on its own thread that offers a seat and the ext-data-control
 * manager, so clipboard clients can be tested without a real desktop. The test's thread never
 * touches protocol state directly: userCopies and paste post tasks, and an eventfd wakes the
 * server's event loop to run them. Clients create sources and devices through the manager, and
 * setting a selection cancels the previous client source and sends every device a new offer. A
 * read from an offer is answered from text copied by the simulated user, or by asking the owning
 * client's source to write into the pipe. The primary selection is always announced as empty and
 * is never stored.
 */
#include "app/support/DataControlCompositor.hpp"

#include "app/Platform/Clipboard/PipeTransfer.hpp"

#include <ext-data-control-v1-server.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <wayland-server.h>

#include <array>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillo::app::testing {

namespace {

// The only type offered for the user's copies and the type that paste() asks for.
constexpr const char* textType = "text/plain;charset=utf-8";

// What is on offer: a client's source, or the text another application copied.
struct Source {
    wl_resource* resource = nullptr; // null once the client destroyed it, or for a copy
    std::vector<std::string> types;
    // Set only for userCopies; when present, send writes this text itself instead of asking a
    // client.
    std::optional<QByteArray> copied;
};

void writeAndClose(int fd, const QByteArray& text) {
    (void)::write(fd, text.constData(), static_cast<size_t>(text.size()));
    ::close(fd);
}

} // namespace

// Sources and selection are changed only on the server thread, by requests or posted tasks; mutex
// guards just tasks.
struct DataControlCompositor::State {
    wl_display* display = nullptr;
    std::string socket;
    std::thread thread;
    // Written by post and read by runTasks; eventfd_read resets the counter, so three quick posts
    // may cause a single wake, and the swap still runs all three.
    int wake = -1;
    wl_event_source* wakeSource = nullptr;
    std::mutex mutex;
    std::vector<std::function<void()>> tasks; // from the test's thread
    std::vector<wl_resource*> devices;
    // Sources live as long as the compositor, so that no offer outlives its source.
    std::vector<std::unique_ptr<Source>> sources;
    // Points into sources, or is null when nothing is copied; since sources are never freed, it
    // stays valid after the client destroys its resource.
    Source* selection = nullptr;

    static State* of(wl_resource* resource) {
        return static_cast<State*>(wl_resource_get_user_data(resource));
    }

    // Only a live client source is cancelled; a user copy has no resource to tell.
    void setSelection(Source* source) {
        if (selection != nullptr && selection->resource != nullptr) {
            ext_data_control_source_v1_send_cancelled(selection->resource);
        }
        selection = source;
        for (wl_resource* device : devices) {
            announce(device);
        }
    }

    // The device gets an offer of the selection (or none); the previous one is its to drop.
    void announce(wl_resource* device) {
        // Every change creates a fresh server-side offer (id 0) per device, so earlier offers
        // still point at their own source.
        if (selection == nullptr) {
            ext_data_control_device_v1_send_selection(device, nullptr);
            return;
        }
        wl_resource* offer = wl_resource_create(wl_resource_get_client(device),
                                                &ext_data_control_offer_v1_interface, 1, 0);
        // The user data is the Source, with no destroy callback, because the Source outlives the
        // offer.
        wl_resource_set_implementation(offer, &offerImplementation, selection, nullptr);
        ext_data_control_device_v1_send_data_offer(device, offer);
        for (const std::string& type : selection->types) {
            ext_data_control_offer_v1_send_offer(offer, type.c_str());
        }
        ext_data_control_device_v1_send_selection(device, offer);
    }

    // Each branch uses up fd. Copied text is written and closed, a live client gets the fd
    // forwarded and then closed here, and otherwise the reader sees end of file with nothing
    // written.
    static void send(Source* source, const char* type, int fd) {
        if (source != nullptr && source->copied) {
            writeAndClose(fd, *source->copied);
            return;
        }
        if (source != nullptr && source->resource != nullptr) {
            ext_data_control_source_v1_send_send(source->resource, type, fd); // sends a copy
        }
        ::close(fd);
    }

    // Reads from the source this offer was made for, even if the selection has changed since.
    static void receive(wl_client*, wl_resource* offer, const char* type, int32_t fd) {
        send(static_cast<Source*>(wl_resource_get_user_data(offer)), type, fd);
    }

    static void destroyResource(wl_client*, wl_resource* resource) {
        wl_resource_destroy(resource);
    }

    static void offerType(wl_client*, wl_resource* resource, const char* type) {
        static_cast<Source*>(wl_resource_get_user_data(resource))->types.emplace_back(type);
    }

    static void sourceGone(wl_resource* resource) {
        static_cast<Source*>(wl_resource_get_user_data(resource))->resource = nullptr;
    }

    static void deviceSetSelection(wl_client*, wl_resource* device, wl_resource* source) {
        of(device)->setSelection(
            source != nullptr ? static_cast<Source*>(wl_resource_get_user_data(source)) : nullptr);
    }

    // Requests for the primary selection are accepted and dropped, matching the null primary
    // selection sent in getDevice.
    static void deviceSetPrimarySelection(wl_client*, wl_resource*, wl_resource*) {}

    // Without this, setSelection would send events to a destroyed device.
    static void deviceGone(wl_resource* resource) { std::erase(of(resource)->devices, resource); }

    static void createSource(wl_client* client, wl_resource* manager, uint32_t id) {
        wl_resource* resource =
            wl_resource_create(client, &ext_data_control_source_v1_interface, 1, id);
        State* state = of(manager);
        // The Source must exist before the implementation is set, since its address is the
        // resource's user data.
        state->sources.push_back(std::make_unique<Source>(Source{resource, {}, std::nullopt}));
        wl_resource_set_implementation(resource, &sourceImplementation, state->sources.back().get(),
                                       sourceGone);
    }

    static void getDevice(wl_client* client, wl_resource* manager, uint32_t id, wl_resource*) {
        State* state = of(manager);
        wl_resource* device =
            wl_resource_create(client, &ext_data_control_device_v1_interface, 1, id);
        wl_resource_set_implementation(device, &deviceImplementation, state, deviceGone);
        state->devices.push_back(device);
        // A new device learns the current selection at once, as an offer or as null.
        state->announce(device);
        ext_data_control_device_v1_send_primary_selection(device, nullptr);
    }

    // data is the State, handed on so that createSource and getDevice reach it through of().
    static void bindManager(wl_client* client, void* data, uint32_t version, uint32_t id) {
        wl_resource* manager = wl_resource_create(client, &ext_data_control_manager_v1_interface,
                                                  static_cast<int>(version), id);
        wl_resource_set_implementation(manager, &managerImplementation, data, nullptr);
    }

    // Capabilities are sent as 0, so get_pointer, get_keyboard and get_touch are accepted but
    // create nothing.
    static void seatDevice(wl_client*, wl_resource*, uint32_t) {}
    static void bindSeat(wl_client* client, void* data, uint32_t version, uint32_t id) {
        wl_resource* seat =
            wl_resource_create(client, &wl_seat_interface, static_cast<int>(version), id);
        wl_resource_set_implementation(seat, &seatImplementation, data, nullptr);
        wl_seat_send_capabilities(seat, 0);
    }

    // Tasks are swapped out under the lock and run without it, so a task may post further tasks
    // without deadlocking.
    static int runTasks(int fd, uint32_t, void* data) {
        auto* state = static_cast<State*>(data);
        eventfd_t count = 0;
        (void)eventfd_read(fd, &count);
        std::vector<std::function<void()>> due;
        {
            std::lock_guard lock(state->mutex);
            due.swap(state->tasks);
        }
        for (const auto& task : due) {
            task();
        }
        return 0;
    }

    void post(std::function<void()> task) {
        {
            std::lock_guard lock(mutex);
            tasks.push_back(std::move(task));
        }
        (void)eventfd_write(wake, 1);
    }

    static constexpr struct ext_data_control_offer_v1_interface offerImplementation {
        receive, destroyResource
    };
    static constexpr struct ext_data_control_source_v1_interface sourceImplementation {
        offerType, destroyResource
    };
    static constexpr struct ext_data_control_device_v1_interface deviceImplementation {
        deviceSetSelection, destroyResource, deviceSetPrimarySelection
    };
    static constexpr struct ext_data_control_manager_v1_interface managerImplementation {
        createSource, getDevice, destroyResource
    };
    static constexpr struct wl_seat_interface seatImplementation {
        seatDevice, seatDevice, seatDevice, destroyResource
    };
};

// If the socket or the eventfd fails, no thread starts; socket() then returns empty and the
// destructor skips the join.
DataControlCompositor::DataControlCompositor() : state_(std::make_unique<State>()) {
    state_->display = wl_display_create();
    const char* socket = wl_display_add_socket_auto(state_->display);
    state_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (socket == nullptr || state_->wake < 0) {
        return;
    }
    state_->socket = socket;
    wl_global_create(state_->display, &wl_seat_interface, 1, state_.get(), State::bindSeat);
    wl_global_create(state_->display, &ext_data_control_manager_v1_interface, 1, state_.get(),
                     State::bindManager);
    state_->wakeSource =
        wl_event_loop_add_fd(wl_display_get_event_loop(state_->display), state_->wake,
                             WL_EVENT_READABLE, State::runTasks, state_.get());
    state_->thread = std::thread([display = state_->display] { wl_display_run(display); });
}

DataControlCompositor::~DataControlCompositor() {
    if (state_->thread.joinable()) {
        // wl_display_run blocks in the loop, so terminate is posted as a task, which also wakes
        // the loop through the eventfd.
        state_->post([display = state_->display] { wl_display_terminate(display); });
        state_->thread.join();
    }
    if (state_->wakeSource != nullptr) {
        wl_event_source_remove(state_->wakeSource);
    }
    // Clients go before the display, once the thread has stopped, so no callback runs during
    // teardown.
    wl_display_destroy_clients(state_->display);
    wl_display_destroy(state_->display);
    if (state_->wake >= 0) {
        ::close(state_->wake);
    }
}

QString DataControlCompositor::socket() const {
    return QString::fromStdString(state_->socket);
}

void DataControlCompositor::userCopies(const QByteArray& text) {
    // The text is captured by value, so the caller's buffer may change before the task runs.
    state_->post([state = state_.get(), text] {
        state->sources.push_back(
            std::make_unique<Source>(Source{nullptr, {textType}, std::optional<QByteArray>(text)}));
        state->setSelection(state->sources.back().get());
    });
}

std::future<std::optional<QByteArray>> DataControlCompositor::paste() {
    std::array<int, 2> pipe{};
    // On failure an already-ready future holding nullopt is returned, and nothing is posted.
    if (::pipe2(pipe.data(), O_CLOEXEC) != 0) {
        std::promise<std::optional<QByteArray>> failed;
        failed.set_value(std::nullopt);
        return failed.get_future();
    }
    // The write end passes to send, which closes or forwards it in every branch, so the reader
    // always reaches end of file.
    state_->post(
        [state = state_.get(), fd = pipe[1]] { State::send(state->selection, textType, fd); });
    // Read while the owner writes: the owner may be serving from the test's own thread.
    return std::async(std::launch::async,
                      [fd = pipe[0]] { return readPipeWithin(fd, std::chrono::seconds(5)); });
}

} // namespace quillo::app::testing
