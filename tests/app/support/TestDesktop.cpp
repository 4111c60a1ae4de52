/*
 * Starts one private Xvfb per test process the first time desktopApplication() runs, points
 * DISPLAY and Qt's platform at it, and builds the QApplication there. The other functions reach
 * desktopApplication() through desktopDisplay(), so the server exists before any X connection is
 * opened. click, announceActiveWindow and SyntheticKeyboard send XTest input or a root property
 * over Xlib connections of their own, and call XSync so the server has handled the requests before
 * they return.
 */
#include "app/support/TestDesktop.hpp"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace quillo::app::testing {

namespace {

// An Xvfb that picks a free display itself and tells us its number.
class PrivateXServer {
public:
    PrivateXServer() {
        std::array<int, 2> pipeEnds{};
        // O_CLOEXEC keeps both ends out of the child; the dup2 below gives it a copy on fd 3,
        // which survives exec.
        if (::pipe2(pipeEnds.data(), O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 3);
        std::array<const char*, 9> argv{"Xvfb",        "-displayfd", "3",   "-screen", "0",
                                        "1280x800x24", "-nolisten",  "tcp", nullptr};
        const int failed = posix_spawnp(&pid_, "Xvfb", &actions, nullptr,
                                        const_cast<char* const*>(argv.data()), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeEnds[1]);
        if (failed != 0) {
            ::close(pipeEnds[0]);
            throw std::runtime_error("cannot start Xvfb");
        }
        std::string number;
        // Xvfb writes its display number and a newline to fd 3, read one character at a time, each
        // waited for up to 10 s. The parent has closed its write end, so if Xvfb exits, read
        // returns 0 and the loop ends. For "1\n" the display becomes ":1".
        pollfd reader{pipeEnds[0], POLLIN, 0};
        char c = 0;
        while (::poll(&reader, 1, 10000) > 0 && ::read(pipeEnds[0], &c, 1) == 1 && c != '\n') {
            number += c;
        }
        ::close(pipeEnds[0]);
        if (number.empty()) {
            throw std::runtime_error("Xvfb did not report its display");
        }
        display_ = ":" + QByteArray::fromStdString(number);
    }

    ~PrivateXServer() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }

    const QByteArray& display() const { return display_; }

private:
    pid_t pid_ = 0;
    QByteArray display_;
};

} // namespace

QApplication& desktopApplication() {
    if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) {
        return *existing;
    }
    // The environment is set before the QApplication is built, because Qt picks its platform and
    // display while constructing it. Clearing WAYLAND_DISPLAY keeps it off the session's
    // compositor.
    static PrivateXServer server;
    ::setenv("DISPLAY", server.display().constData(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    // These are static because QApplication keeps referring to argc and argv for its whole life.
    static int argc = 1;
    static std::array<char*, 2> argv{const_cast<char*>("quillo_app_tests"), nullptr};
    // Never destroyed: Qt's font caches are torn down in no fixed order at exit and would show up
    // as leaks; an application that lives to the end keeps them reachable.
    static QApplication* application = new QApplication{argc, argv.data()};
    return *application;
}

QByteArray desktopDisplay() {
    desktopApplication();
    return qgetenv("DISPLAY");
}

void settle(std::chrono::milliseconds extra) {
    // One connection is kept for the process. XSync makes a round trip on it, then pending Qt
    // events are handled and the loop runs for `extra` more (40 ms by default).
    static Display* probe = XOpenDisplay(desktopDisplay().constData());
    XSync(probe, False);
    QCoreApplication::processEvents();
    QTest::qWait(static_cast<int>(extra.count()));
}

void click(QPoint at) {
    Display* display = XOpenDisplay(desktopDisplay().constData());
    if (display == nullptr) {
        throw std::runtime_error("cannot open the test display");
    }
    // Screen -1 means the current screen. The pointer moves to absolute coordinates, then button 1
    // goes down and up; XSync before closing waits until the server has processed all three.
    XTestFakeMotionEvent(display, -1, at.x(), at.y(), CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
    XCloseDisplay(display);
}

void announceActiveWindow(unsigned long window) {
    Display* display = XOpenDisplay(desktopDisplay().constData());
    if (display == nullptr) {
        throw std::runtime_error("cannot open the test display");
    }
    const Atom active = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    // Xlib takes format-32 property data as an array of long, so the address of the one unsigned
    // long is passed with a count of 1.
    XChangeProperty(display, DefaultRootWindow(display), active, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&window), 1);
    XSync(display, False);
    XCloseDisplay(display);
}

// The connection stays open as long as the keyboard does. It is held as void* in the header, which
// includes no Xlib header, and cast back where it is used.
SyntheticKeyboard::SyntheticKeyboard() : display_(XOpenDisplay(desktopDisplay().constData())) {
    if (display_ == nullptr) {
        throw std::runtime_error("cannot open the test display");
    }
}

SyntheticKeyboard::~SyntheticKeyboard() {
    XCloseDisplay(static_cast<Display*>(display_));
}

void SyntheticKeyboard::press(const std::string& keysym) {
    send(keysym, true);
}

void SyntheticKeyboard::release(const std::string& keysym) {
    send(keysym, false);
}

void SyntheticKeyboard::tap(const std::string& keysym) {
    press(keysym);
    release(keysym);
}

void SyntheticKeyboard::send(const std::string& keysym, bool down) {
    auto* display = static_cast<Display*>(display_);
    // A name Xlib does not know gives NoSymbol, and a keysym missing from the display's keymap
    // gives keycode 0; both throw.
    const KeySym symbol = XStringToKeysym(keysym.c_str());
    const KeyCode code = symbol == NoSymbol ? 0 : XKeysymToKeycode(display, symbol);
    if (code == 0) {
        throw std::runtime_error("no key for keysym " + keysym);
    }
    XTestFakeKeyEvent(display, code, down ? True : False, CurrentTime);
    XSync(display, False);
}

} // namespace quillo::app::testing
