#pragma once

#include <QDBusConnection>
#include <QObject>

namespace quillo::app {

// Tells when the machine has woken from sleep, from logind's PrepareForSleep(false) on the
// system bus. Without a system bus (containers, some minimal sessions) it never fires.
class SleepWatcher : public QObject {
    Q_OBJECT
public:
    explicit SleepWatcher(QObject* parent = nullptr);
    SleepWatcher(QDBusConnection bus, QObject* parent);

    bool isWatching() const { return watching_; }

signals:
    void resumed();

private slots:
    void onPrepareForSleep(bool goingToSleep);

private:
    bool watching_ = false;
};

} // namespace quillo::app
