#include "app/Platform/Keys/EvdevKeyEventTap.hpp"

#include <QFileSystemWatcher>
#include <QSocketNotifier>
#include <QTimer>

#include <fcntl.h>
#include <libevdev/libevdev.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <utility>

namespace quillo::app {

struct EvdevKeyEventTap::Device {
    int fd = -1;
    int index = 0;
    std::string path; // under /dev/input; empty for handed-over descriptors
    std::unique_ptr<QSocketNotifier> notifier;
    std::vector<char> pending; // a record split across reads
    bool dropping = false;     // events were lost: skip to the next report, then resync
};

namespace {

bool isKeyboard(int fd) {
    libevdev* device = nullptr;
    if (libevdev_new_from_fd(fd, &device) != 0) {
        return false;
    }
    // A keyboard has letters and a space bar, or at least the modifiers the hotkey can be.
    const bool keyboard = libevdev_has_event_code(device, EV_KEY, KEY_SPACE) ||
                          libevdev_has_event_code(device, EV_KEY, KEY_LEFTALT) ||
                          libevdev_has_event_code(device, EV_KEY, KEY_FN);
    libevdev_free(device);
    return keyboard;
}

// The keys a device holds right now; empty when it cannot tell (a pipe).
std::vector<int> heldKeys(int fd) {
    std::array<unsigned char, KEY_MAX / CHAR_BIT + 1> bits{};
    std::vector<int> held;
    if (ioctl(fd, EVIOCGKEY(bits.size()), bits.data()) < 0) {
        return held;
    }
    for (int key = 0; key <= KEY_MAX; ++key) {
        if ((bits[static_cast<size_t>(key / CHAR_BIT)] & (1U << (key % CHAR_BIT))) != 0) {
            held.push_back(key);
        }
    }
    return held;
}

} // namespace

EvdevKeyEventTap::EvdevKeyEventTap() = default;

EvdevKeyEventTap::EvdevKeyEventTap(DeviceOpener opener) : opener_(std::move(opener)) {}

EvdevKeyEventTap::~EvdevKeyEventTap() {
    stop();
}

void EvdevKeyEventTap::scanInputDirectory() {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/input", error)) {
        const std::string path = entry.path().string();
        const bool known = std::any_of(devices_.begin(), devices_.end(),
                                       [&](const auto& device) { return device->path == path; });
        if (known || entry.path().filename().string().rfind("event", 0) != 0) {
            continue;
        }
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            continue; // not in the input group (or udev has not set the group yet)
        }
        if (isKeyboard(fd)) {
            addDevice(fd, path);
        } else {
            ::close(fd);
        }
    }
}

void EvdevKeyEventTap::addDevice(int fd, std::string path) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    auto device = std::make_unique<Device>();
    device->fd = fd;
    device->index = nextIndex_++;
    device->path = std::move(path);
    device->notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    Device* raw = device.get();
    QObject::connect(raw->notifier.get(), &QSocketNotifier::activated,
                     [this, raw] { readDevice(*raw); });
    devices_.push_back(std::move(device));
}

bool EvdevKeyEventTap::start(Handler handler) {
    handler_ = std::move(handler);
    if (running_) {
        return true;
    }
    tracker_.reset();
    if (opener_) {
        for (int fd : opener_()) {
            addDevice(fd, {});
        }
    } else {
        scanInputDirectory();
    }
    if (devices_.empty()) {
        handler_ = nullptr;
        return false;
    }
    running_ = true;
    if (!opener_) {
        watcher_ = std::make_unique<QFileSystemWatcher>(QStringList{QStringLiteral("/dev/input")});
        QObject::connect(watcher_.get(), &QFileSystemWatcher::directoryChanged, [this] {
            scanInputDirectory();
            // udev gives a new node its group a moment after creating it.
            QTimer::singleShot(1000, watcher_.get(), [this] { scanInputDirectory(); });
        });
    }
    return true;
}

void EvdevKeyEventTap::stop() {
    watcher_.reset();
    for (auto& device : devices_) {
        device->notifier.reset();
        if (device->fd >= 0) {
            ::close(device->fd);
        }
    }
    devices_.clear();
    handler_ = nullptr;
    running_ = false;
    tracker_.reset();
}

void EvdevKeyEventTap::closeDevice(Device& device) {
    // Unplugged (or the writer went away): let go of it, keep watching the others. The entry
    // stays (its notifier is what called us) but no longer claims its path.
    device.notifier->setEnabled(false);
    ::close(device.fd);
    device.fd = -1;
    device.path.clear();
    const auto released = tracker_.resync(device.index, {});
    for (const KeyEvent& event : released) {
        deliver(event);
    }
}

void EvdevKeyEventTap::readDevice(Device& device) {
    std::array<char, sizeof(input_event) * 64> buffer{};
    for (;;) {
        const ssize_t count = ::read(device.fd, buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0 && errno == EAGAIN) {
            return;
        }
        if (count <= 0) {
            closeDevice(device);
            return;
        }
        device.pending.insert(device.pending.end(), buffer.begin(), buffer.begin() + count);
        size_t offset = 0;
        while (device.pending.size() - offset >= sizeof(input_event)) {
            input_event record{};
            std::memcpy(&record, device.pending.data() + offset, sizeof record);
            offset += sizeof record;
            handleRecord(device, record.type, record.code, record.value);
        }
        device.pending.erase(device.pending.begin(),
                             device.pending.begin() + static_cast<std::ptrdiff_t>(offset));
    }
}

void EvdevKeyEventTap::handleRecord(Device& device, int type, int code, int value) {
    if (type == EV_SYN && code == SYN_DROPPED) {
        device.dropping = true;
        return;
    }
    if (device.dropping) {
        if (type == EV_SYN && code == SYN_REPORT) {
            // The kernel's buffer overflowed: ask the device what it holds now, so a lost
            // release still ends the dictation.
            device.dropping = false;
            for (const KeyEvent& event : tracker_.resync(device.index, heldKeys(device.fd))) {
                deliver(event);
            }
        }
        return;
    }
    if (type != EV_KEY || value < 0 || value > 2) {
        return;
    }
    using Action = ModifierTracker::Action;
    const Action action = value == 0   ? Action::Release
                          : value == 1 ? Action::Press
                                       : Action::Repeat;
    if (const auto event = tracker_.translate(device.index, code, action)) {
        deliver(*event);
    }
}

void EvdevKeyEventTap::deliver(const KeyEvent& event) {
    if (handler_) {
        (void)handler_(event);
    }
}

} // namespace quillo::app
