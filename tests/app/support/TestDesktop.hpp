#pragma once

#include <QApplication>
#include <QByteArray>
#include <QPoint>
#include <QString>

#include <chrono>
#include <string>

namespace quillo::app::testing {

// The QApplication of a test process that works with keyboard focus, global keys and the
// clipboard. Each process gets an X server of its own (a private Xvfb), because ctest runs tests
// in parallel and synthetic keys or a clipboard shared between tests would mix.
QApplication& desktopApplication();

// The display the application runs on, for X clients of the test itself.
QByteArray desktopDisplay();

// Lets the event loop run until every request already sent to the X server has been answered
// and delivered (key events included).
void settle(std::chrono::milliseconds extra = std::chrono::milliseconds{40});

// A left click at a point of the screen, through XTest.
void click(QPoint at);

// Says that `window` is the active window, as a window manager does on the root window's
// _NET_ACTIVE_WINDOW (the test display has no window manager).
void announceActiveWindow(unsigned long window);

// A keyboard driven through XTest on the desktop display: keys by keysym name ("Alt_L",
// "space", "a").
class SyntheticKeyboard {
public:
    SyntheticKeyboard();
    ~SyntheticKeyboard();
    SyntheticKeyboard(const SyntheticKeyboard&) = delete;
    SyntheticKeyboard& operator=(const SyntheticKeyboard&) = delete;

    void press(const std::string& keysym);
    void release(const std::string& keysym);
    void tap(const std::string& keysym);

private:
    void send(const std::string& keysym, bool down);
    void* display_ = nullptr;
};

} // namespace quillo::app::testing
