#pragma once

#include "app/Platform/Paste/PasteKeystroke.hpp"

struct libevdev_uinput;

namespace quillo::app {

// Ctrl+V from a virtual keyboard made through /dev/uinput, for Wayland sessions where that node
// is writable. The compositor merges it with the real keyboards, so a modifier the user holds
// on the real keyboard cannot be lifted from here. (The RemoteDesktop portal, which asks the
// user once, is the way for sessions without uinput access.)
class UinputPasteKeystroke final : public PasteKeystroke {
public:
    UinputPasteKeystroke() = default;
    ~UinputPasteKeystroke() override;

    // The first call creates the device, which the compositor needs a moment to adopt.
    std::chrono::milliseconds prepare() override;
    Expected<void, PasteKeystrokeError> send(PasteMethod method) override;

private:
    libevdev_uinput* device_ = nullptr;
    int fd_ = -1;
    QString failure_;
};

} // namespace quillo::app
