/*
 * Creates a virtual keyboard through /dev/uinput on the first prepare and writes the paste
 * shortcut to it in send. Later prepare calls return at once while the device exists. When
 * creation fails, the reason goes into failure_, and send returns it while device_ stays null. The
 * destructor releases the device and the descriptor.
 */
#include "app/Platform/Paste/UinputPasteKeystroke.hpp"

#include <fcntl.h>
#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace quillo::app {

namespace {
// Long enough for compositors to pick up a new input device before its first key.
constexpr std::chrono::milliseconds deviceSettleTime{300};
} // namespace

UinputPasteKeystroke::~UinputPasteKeystroke() {
    if (device_ != nullptr) {
        libevdev_uinput_destroy(device_);
    }
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::chrono::milliseconds UinputPasteKeystroke::prepare() {
    if (device_ != nullptr) {
        return std::chrono::milliseconds{0};
    }
    fd_ = ::open("/dev/uinput", O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) {
        failure_ = QStringLiteral("Cannot open /dev/uinput for a virtual keyboard: %1")
                       .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return std::chrono::milliseconds{0}; // send() reports it
    }
    libevdev* model = libevdev_new();
    libevdev_set_name(model, "Quillo virtual keyboard");
    // Only Ctrl, V and Left Shift are enabled, so the device can send no other key.
    libevdev_enable_event_type(model, EV_KEY);
    libevdev_enable_event_code(model, EV_KEY, KEY_LEFTCTRL, nullptr);
    libevdev_enable_event_code(model, EV_KEY, KEY_V, nullptr);
    libevdev_enable_event_code(model, EV_KEY, KEY_LEFTSHIFT, nullptr);
    const int result = libevdev_uinput_create_from_device(model, fd_, &device_);
    // The model only describes the device, so it is freed once the uinput device has been created
    // from it.
    libevdev_free(model);
    if (result != 0) {
        failure_ = QStringLiteral("Cannot create a virtual keyboard: %1")
                       .arg(QString::fromLocal8Bit(std::strerror(-result)));
        // Reset so that send finds no device and reports failure_; the next prepare tries again.
        device_ = nullptr;
        ::close(fd_);
        fd_ = -1;
        return std::chrono::milliseconds{0};
    }
    return deviceSettleTime;
}

Expected<void, PasteKeystrokeError> UinputPasteKeystroke::send(PasteMethod method) {
    if (device_ == nullptr) {
        return Unexpected{PasteKeystrokeError{failure_}};
    }
    std::vector<std::pair<int, int>> strokes{
        {KEY_LEFTCTRL, 1}, {KEY_V, 1}, {KEY_V, 0}, {KEY_LEFTCTRL, 0}};
    if (method == PasteMethod::controlShiftV) {
        // The first insert goes at begin()+1 and the second before the last entry, giving Ctrl
        // down, Shift down, V down, V up, Shift up, Ctrl up.
        strokes.insert(strokes.begin() + 1, {KEY_LEFTSHIFT, 1});
        strokes.insert(strokes.end() - 1, {KEY_LEFTSHIFT, 0});
    }
    for (const auto& [key, value] : strokes) {
        // A SYN_REPORT follows every key event, so each press and release arrives as a frame of
        // its own; the first failed write ends the sequence with an error.
        if (libevdev_uinput_write_event(device_, EV_KEY, static_cast<unsigned>(key), value) != 0 ||
            libevdev_uinput_write_event(device_, EV_SYN, SYN_REPORT, 0) != 0) {
            return Unexpected{
                PasteKeystrokeError{QStringLiteral("Cannot write to the virtual keyboard")}};
        }
    }
    return {};
}

} // namespace quillo::app
