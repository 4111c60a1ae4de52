#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>

namespace quillo::bench {

// Runs the event loop until the condition holds or the time is up.
template <typename Condition>
bool waitFor(Condition condition, int timeoutMs) {
    QElapsedTimer waited;
    waited.start();
    while (!condition() && waited.elapsed() < timeoutMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return condition();
}

// Runs the event loop for this long.
inline void pause(int ms) {
    waitFor([] { return false; }, ms);
}

} // namespace quillo::bench
