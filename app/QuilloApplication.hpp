#pragma once

namespace quillo::app {

// The program: one QApplication per user session with the tray item, the "settings" window and
// the session controller. `quillo --toggle` asks a running instance to start or stop a
// hands-free dictation (for compositor shortcuts on Wayland) and exits.
class QuilloApplication {
public:
    QuilloApplication() = delete;

    static int run(int argc, char** argv);
};

} // namespace quillo::app
