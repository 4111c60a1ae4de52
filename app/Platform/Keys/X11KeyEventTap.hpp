#pragma once

#include "app/Platform/Keys/KeyEventTap.hpp"
#include "app/Platform/Keys/ModifierTracker.hpp"

#include <QByteArray>

#include <array>
#include <memory>

class QSocketNotifier;
struct _XDisplay;

namespace quillo::app {

// Watches the X server's keyboard through XInput2 raw events, which every client may select on
// the root window and which arrive even while another client holds a grab. Raw events cannot
// be withheld from applications, so a captured Space is taken with a passive grab instead.
class X11KeyEventTap final : public KeyEventTap {
public:
    // displayName empty: the DISPLAY of the environment.
    explicit X11KeyEventTap(QByteArray displayName = {});
    ~X11KeyEventTap() override;

    bool start(Handler handler) override;
    void stop() override;
    bool isRunning() const override { return display_ != nullptr; }
    void setSpaceCaptured(bool captured) override;

private:
    void readEvents();
    void handleRawEvent(void* cookie);
    bool grabSpace();
    void ungrabSpace();

    QByteArray displayName_;
    Handler handler_;
    _XDisplay* display_ = nullptr;
    std::unique_ptr<QSocketNotifier> notifier_;
    ModifierTracker tracker_;
    int xinputOpcode_ = 0;
    // The modifier states Space is grabbed under: the held ones with Caps and Num Lock on or off.
    std::array<unsigned int, 4> grabbedMasks_{};
    bool captureRequested_ = false;
    bool spaceGrabbed_ = false;
};

} // namespace quillo::app
