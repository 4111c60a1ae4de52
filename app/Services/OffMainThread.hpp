#pragma once

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QThreadPool>

#include <functional>
#include <utility>

namespace quillo::app {

// Runs `work` on the global pool and hands its result to `done` on the main thread, unless
// `context` has gone by then.
template <typename Result>
void runOffMainThread(QObject* context, std::function<Result()> work,
                      std::function<void(Result)> done) {
    QThreadPool::globalInstance()->start([context = QPointer<QObject>(context),
                                          work = std::move(work),
                                          done = std::move(done)]() mutable {
        Result result = work();
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [context, result = std::move(result), done = std::move(done)]() mutable {
                if (context) {
                    done(std::move(result));
                }
            },
            Qt::QueuedConnection);
    });
}

} // namespace quillo::app
