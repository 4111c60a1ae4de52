// Measures the two latencies around a dictation that Quillo itself adds (recognition excluded):
//   key press   -> onKeyDown delivered to the controller's callback
//   key release -> the text pasted into the focused window (onKeyUp calls typeText at once)
// Keys come from XTest; the paste target is a Qt text field in this process. Run it inside the
// test desktop:  tests/harness/desktop-session.sh build/release/bench/hotkey_paste_latency [N]
#include "EventLoopWait.hpp"
#include "app/Platform/Keys/X11KeyEventTap.hpp"
#include "app/Services/Delivery/TextInjectionService.hpp"
#include "app/Services/Hotkey/HotkeyService.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

using namespace quillo::app;
using quillo::bench::pause;
using quillo::bench::waitFor;

namespace {

void report(const char* name, std::vector<double> samples) {
    if (samples.empty()) {
        std::printf("%-32s no samples\n", name);
        return;
    }
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double q) {
        return samples[static_cast<size_t>(q * static_cast<double>(samples.size() - 1))];
    };
    std::printf("%-32s n=%zu  median %.2f ms  p95 %.2f ms  max %.2f ms\n", name, samples.size(),
                at(0.5), at(0.95), samples.back());
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 30;
    QApplication application{argc, argv};
    QLineEdit field;
    field.show();
    field.activateWindow();
    if (!waitFor([&] { return field.isActiveWindow(); }, 5000)) {
        std::fprintf(stderr, "the text field did not get the focus\n");
        return 1;
    }
    Display* keyboard = XOpenDisplay(nullptr);
    if (keyboard == nullptr) {
        std::fprintf(stderr, "no X display\n");
        return 1;
    }
    const KeyCode alt = XKeysymToKeycode(keyboard, XK_Alt_L);

    HotkeyService service{std::make_unique<X11KeyEventTap>()};
    QElapsedTimer sinceKey;
    std::vector<double> pressToKeyDown;
    std::vector<double> releaseToPasted;
    bool down = false;
    const QString text = QStringLiteral("the quick brown fox ");
    service.onKeyDown = [&] {
        pressToKeyDown.push_back(static_cast<double>(sinceKey.nsecsElapsed()) / 1e6);
        down = true;
    };
    service.onKeyUp = [&] { TextInjectionService::typeText(text); };
    QObject::connect(&field, &QLineEdit::textChanged, [&] {
        if (field.text() == text) {
            releaseToPasted.push_back(static_cast<double>(sinceKey.nsecsElapsed()) / 1e6);
        }
    });
    if (!service.start()) {
        std::fprintf(stderr, "cannot watch the keyboard\n");
        return 1;
    }

    for (int round = 0; round < rounds; ++round) {
        field.clear();
        down = false;
        sinceKey.start();
        XTestFakeKeyEvent(keyboard, alt, True, CurrentTime);
        XFlush(keyboard);
        if (!waitFor([&] { return down; }, 2000)) {
            std::fprintf(stderr, "round %d: no key down\n", round);
            continue;
        }
        pause(30);
        sinceKey.start();
        XTestFakeKeyEvent(keyboard, alt, False, CurrentTime);
        XFlush(keyboard);
        if (!waitFor([&] { return field.text() == text; }, 2000)) {
            std::fprintf(stderr, "round %d: nothing pasted\n", round);
        }
        // Let the clipboard restore of this round finish before the next.
        pause(static_cast<int>(TextInjectionService::minimumRestoreDelay.count()) + 150);
    }
    service.stop();
    XCloseDisplay(keyboard);

    report("key press -> onKeyDown", pressToKeyDown);
    report("key release -> text pasted", releaseToPasted);
    return 0;
}
