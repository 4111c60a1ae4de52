#pragma once

#include <QObject>
#include <QString>

namespace quillo::app {

// Quillo's name on the session bus. The first instance claims it and answers ToggleDictation;
// a later `quillo --toggle` finds it there and asks it to start or stop a hands-free dictation,
// which is how Wayland users bind dictation to a compositor shortcut.
class InstanceBus : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "io.quillo.Quillo")

public:
    static constexpr const char* serviceName = "io.quillo.Quillo";
    static constexpr const char* objectPath = "/io/quillo/Quillo";

    enum class Claim {
        Primary,        // we own the name: this is the running instance
        AlreadyRunning, // another process owns it
        NoBus,          // no session bus: run without the single-instance check
    };

    explicit InstanceBus(QObject* parent = nullptr);
    ~InstanceBus() override;

    Claim claim();

    // Asks the running instance to toggle; false with a reason when nobody answered.
    static bool requestToggle(QString* error);

public slots:
    Q_SCRIPTABLE void ToggleDictation();

signals:
    void toggleRequested();

private:
    bool registered_ = false;
};

} // namespace quillo::app
