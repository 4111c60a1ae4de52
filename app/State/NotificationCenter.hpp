#pragma once

#include <QObject>

namespace quillo::app {

// The process-wide notifications, one signal per name. Posting is emitting: every connected
// receiver runs (queued connections run later on their own thread's loop).
class NotificationCenter : public QObject {
    Q_OBJECT

public:
    static NotificationCenter& shared();

signals:
    // Launched without a model: the menu opens the settings window, which shows onboarding.
    void openSettingsForOnboarding();
    // The onboarding finished: the shell sets the hotkey up.
    void onboardingComplete();
    // A short message for the user, shown as a toast (e.g. "Text copied — press Ctrl+V").
    void toast(const QString& message);
};

} // namespace quillo::app
