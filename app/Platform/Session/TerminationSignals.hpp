#pragma once

#include <QObject>

class QSocketNotifier;

namespace quillo::app {

// Turns SIGTERM, SIGINT and SIGHUP (logout, `kill`, Ctrl+C) into an orderly quit through the
// event loop, so the shutdown steps run and the recording file is deleted. One per process.
class TerminationSignals : public QObject {
    Q_OBJECT

public:
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;

signals:
    void terminationRequested();

private:
    QSocketNotifier* notifier_ = nullptr;
};

} // namespace quillo::app
