/*
 * Follows the sound server's list of capture sources on the main thread. start connects on a pool
 * thread and hands the connection back through the event loop to follow, which sets up a watch
 * whose callbacks post each new list to receive and a lost connection to connectionLost. A missing
 * or lost connection is retried by retryLater with a growing delay, and start's guard allows only
 * one attempt or watch at a time. receive remembers every label it sees, so a source that is later
 * unplugged can still be named.
 */
#include "app/Services/Recording/MicrophoneSources.hpp"

#include "app/Platform/Audio/PulseConnection.hpp"
#include "app/Platform/Audio/PulseSourceList.hpp"

#include <QCoreApplication>
#include <QPointer>
#include <QThreadPool>
#include <QTimer>
#include <QVariantMap>

#include <algorithm>

namespace quillo::app {

namespace {

// After a lost or refused connection: soon at first, then less and less often.
constexpr int firstRetryMs = 500;
// Doubling from firstRetryMs gives 500, 1000, 2000, 4000, 8000 and 16000 ms; the next step, 32000,
// is capped here, so each later retry waits 30 s.
constexpr int longestRetryMs = 30'000;

QVariantMap entry(const QString& name, const QString& label) {
    return {{QStringLiteral("name"), name}, {QStringLiteral("label"), label}};
}

} // namespace

MicrophoneSources::MicrophoneSources(QObject* parent) : QObject(parent) {}

MicrophoneSources::~MicrophoneSources() = default;

MicrophoneSources& MicrophoneSources::shared() {
    static MicrophoneSources instance;
    // Called on every use: start returns at once while a connection is being made or followed.
    instance.start();
    return instance;
}

void MicrophoneSources::start() {
    if (list_ || starting_) {
        return;
    }
    starting_ = true;
    // Connecting may take a few round trips: not on the main thread.
    QPointer<MicrophoneSources> self(this);
    // The QPointer drops the result if this object is destroyed before the attempt ends, and
    // posting to the application object puts follow on the main thread.
    QThreadPool::globalInstance()->start([self] {
        auto connection = PulseConnection::shared();
        std::shared_ptr<PulseConnection> made = connection ? *connection : nullptr;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, made] {
                if (self) {
                    self->follow(made);
                }
            },
            Qt::QueuedConnection);
    });
}

void MicrophoneSources::follow(const std::shared_ptr<PulseConnection>& connection) {
    starting_ = false;
    if (!connection) {
        retryLater();
        return;
    }
    // Both run on the connection's thread; what they post is dropped if this object has gone
    // by then, and nothing is posted once the list is destroyed with it.
    list_ = PulseSourceList::watch(
        connection,
        [this](std::vector<AudioSource> sources) {
            QMetaObject::invokeMethod(
                this,
                [this, sources = std::move(sources)]() mutable { receive(std::move(sources)); },
                Qt::QueuedConnection);
        },
        [this] {
            QMetaObject::invokeMethod(this, &MicrophoneSources::connectionLost,
                                      Qt::QueuedConnection);
        });
}

void MicrophoneSources::receive(std::vector<AudioSource> sources) {
    // Any answer means the server is reachable again, so a later failure backs off from
    // firstRetryMs anew.
    retryDelayMs_ = 0;
    for (const AudioSource& source : sources) {
        seenLabels_[source.name] = label(source);
    }
    // The labels are still recorded above, but an unchanged list after the first answer emits
    // nothing, so listeners such as MicrophoneChoice::apply are not rerun.
    if (known_ && sources == sources_) {
        return;
    }
    known_ = true;
    sources_ = std::move(sources);
    emit sourcesChanged();
}

void MicrophoneSources::connectionLost() {
    // Clearing list_ is what lets start's guard through for the retry.
    list_.reset();
    retryLater();
}

void MicrophoneSources::retryLater() {
    retryDelayMs_ = retryDelayMs_ == 0 ? firstRetryMs : std::min(retryDelayMs_ * 2, longestRetryMs);
    QTimer::singleShot(retryDelayMs_, this, &MicrophoneSources::start);
}

bool MicrophoneSources::contains(const QString& name) const {
    const std::string wanted = name.toStdString();
    return std::ranges::any_of(sources_,
                               [&](const AudioSource& source) { return source.name == wanted; });
}

QString MicrophoneSources::label(const AudioSource& source) {
    const QString description = QString::fromStdString(source.description);
    return source.isBluetooth ? description + QStringLiteral(" (Bluetooth headset)") : description;
}

QString MicrophoneSources::labelFor(const QString& name) const {
    const auto seen = seenLabels_.find(name.toStdString());
    return seen != seenLabels_.end() ? seen->second : name;
}

QVariantList MicrophoneSources::choices(const QString& chosen) const {
    QVariantList entries{entry(QString(), QStringLiteral("Default microphone"))};
    for (const AudioSource& source : sources_) {
        entries.append(entry(QString::fromStdString(source.name), label(source)));
    }
    if (!chosen.isEmpty() && !contains(chosen)) {
        // Before the server has answered, nothing is known to be missing.
        entries.append(entry(chosen, known_ ? labelFor(chosen) + QStringLiteral(" (not connected)")
                                            : labelFor(chosen)));
    }
    return entries;
}

} // namespace quillo::app
