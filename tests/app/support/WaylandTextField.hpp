#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTest>

#include <string>

namespace quillo::app::testing {

// The Qt text field of tests/helpers, run as an application of its own on the test's
// compositor: it has the keyboard focus once it printed "focused".
class WaylandTextField {
public:
    // `appId`: the window's Wayland app_id (a terminal's, say); empty: Qt's own choice.
    explicit WaylandTextField(const QString& appId = {}) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "wayland");
        process_.setProcessEnvironment(env);
        process_.start(QUILLO_BINARY_DIR "/tests/quillo_wayland_text_field",
                       appId.isEmpty() ? QStringList{} : QStringList{"--app-id", appId});
    }
    ~WaylandTextField() {
        process_.kill();
        process_.waitForFinished();
    }
    WaylandTextField(const WaylandTextField&) = delete;
    WaylandTextField& operator=(const WaylandTextField&) = delete;

    // Waits for a line the field printed (its text after a change, or "focused").
    bool awaitLine(const QString& line, int limitMs = 20000) {
        return QTest::qWaitFor(
            [&] {
                while (process_.canReadLine()) {
                    seen_ << QString::fromUtf8(process_.readLine()).chopped(1);
                    if (seen_.last() == line) {
                        return true;
                    }
                }
                return false;
            },
            limitMs);
    }

    // Whether the field printed `line` so far (without waiting).
    bool printed(const QString& line) {
        while (process_.canReadLine()) {
            seen_ << QString::fromUtf8(process_.readLine()).chopped(1);
        }
        return seen_.contains(line);
    }

    // Every line so far, and what the field said on its standard error, for failure messages.
    std::string transcript() {
        return (seen_.join(" | ") +
                "\nstderr: " + QString::fromUtf8(process_.readAllStandardError()))
            .toStdString();
    }

private:
    QProcess process_;
    QStringList seen_;
};

} // namespace quillo::app::testing
