/*
 * Asks whether a playback stream is running without blocking the main thread: the question goes to
 * a pool thread, and the answer returns through a queued call to context's thread, dropped by the
 * QPointer if context has been destroyed.
 */
#include "app/Platform/Audio/PulseOutputActivity.hpp"

#include "app/Platform/Audio/PulseConnection.hpp"

#include <QPointer>
#include <QThreadPool>

namespace quillo::app {

void queryAudioOutputActive(QObject* context, std::function<void(bool)> done) {
    QPointer<QObject> receiver(context);
    auto deliver = [receiver, done = std::move(done)](bool active) {
        QMetaObject::invokeMethod(
            receiver.data(),
            [receiver, done, active] {
                if (receiver) {
                    done(active);
                }
            },
            Qt::QueuedConnection);
    };
    // Connecting may take a few round trips the first time: not on the main thread.
    QThreadPool::globalInstance()->start([deliver = std::move(deliver)] {
        // May block for up to the connect timeout.
        auto connection = PulseConnection::shared();
        if (!connection) {
            deliver(false);
            return;
        }
        (*connection)->queryActiveOutput(deliver);
    });
}

} // namespace quillo::app
