/*
 * Implements the clipboard over the RemoteDesktop portal's clipboard interface on D-Bus, while the
 * primary selection comes from a QtClipboard. The constructor starts the session, and
 * sessionSettled reacts to each state change. Once clipboard access is granted, it subscribes to
 * the portal's owner-change and transfer signals and sends any text waiting for permission;
 * otherwise it unsubscribes and drops ownership. Writing keeps Quillo's text in ownText_ and
 * announces it with SetSelection, and each transfer request is filled through a PipeWriter on
 * SelectionWrite's pipe. Reading another application's text uses a blocking SelectionRead and a
 * bounded pipe read.
 */
#include "app/Platform/Clipboard/PortalClipboard.hpp"

#include "app/Platform/Clipboard/PipeTransfer.hpp"
#include "app/Platform/Portals/PortalRequest.hpp"
#include "app/Platform/Portals/PortalSignal.hpp"
#include "app/Platform/Portals/RemoteDesktopSession.hpp"

#include <QCoreApplication>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <QTimer>
#include <QtDebug>

#include <fcntl.h>

#include <csignal>

namespace quillo::app {

namespace {

// How long an application holding the clipboard gets to send its text, and the portal to answer.
constexpr std::chrono::milliseconds readLimit{1000};
// The blocking SelectionRead call waits at most this long, and the pipe read then has readLimit on
// top.
constexpr int portalCallLimitMs = 2000;

// A file descriptor of our own from one the bus delivered; -1 when there is none.
int ownCopy(const QDBusUnixFileDescriptor& fd) {
    // Duplicates the descriptor rather than taking it, because QDBusUnixFileDescriptor closes its
    // own. The close-on-exec copy is then closed by readPipeWithin or PipeWriter.
    return fd.isValid() ? ::fcntl(fd.fileDescriptor(), F_DUPFD_CLOEXEC, 0) : -1;
}

// An empty list means no owner change has been seen yet. Otherwise the first match from
// clipboardTextTypes is used, and an empty result means no text; for example, {"image/png"} yields
// empty.
QString preferredTextType(const QStringList& offered) {
    if (offered.isEmpty()) {
        // Not told yet what the clipboard holds: ask for text all the same.
        return QString::fromLatin1(clipboardTextTypes.front());
    }
    for (const char* type : clipboardTextTypes) {
        if (offered.contains(QLatin1String(type))) {
            return QString::fromLatin1(type);
        }
    }
    return {};
}

} // namespace

// The state watch is connected before start so that no change is missed. If start leaves the
// session anywhere but Starting, sessionSettled runs directly.
PortalClipboard::PortalClipboard(std::shared_ptr<RemoteDesktopSession> session)
    : session_(std::move(session)), bus_(session_->bus()) {
    // A paste into an application that closes its end early must not end Quillo.
    if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
        qWarning("Quillo: could not ignore SIGPIPE");
    }
    watch_ = connect(session_.get(), &RemoteDesktopSession::stateChanged, this,
                     [this] { sessionSettled(); });
    session_->start();
    if (session_->state() != RemoteDesktopSession::State::Starting) {
        sessionSettled();
    }
}

PortalClipboard::~PortalClipboard() {
    disconnect(watch_);
    if (QCoreApplication::instance() != nullptr && bus_.isConnected()) {
        listen(false); // at the process's end the bus is gone, and with it the subscriptions
    }
}

// handle_ doubles as the subscribed flag, so listening starts only once per grant. Pending text is
// sent once access is granted; a refusal drops it with a warning, as it does text Quillo already
// owned.
void PortalClipboard::sessionSettled() {
    if (session_->clipboardGranted()) {
        if (handle_.isEmpty()) {
            handle_ = session_->handle();
            listen(true);
        }
        if (std::exchange(pending_, false)) {
            sendSelection();
        }
        return;
    }
    listen(false);
    handle_.clear();
    if (std::exchange(pending_, false) || owns_) {
        qWarning("Quillo: the desktop gives no clipboard access; the text was not copied");
    }
    owns_ = false;
    onFetched_ = nullptr;
}

void PortalClipboard::listen(bool on) {
    const QString& clipboard = RemoteDesktopSession::clipboardInterface;
    listenToPortal(bus_, PortalRequest::portalPath, clipboard, "SelectionOwnerChanged", this,
                   SLOT(ownerChanged(QDBusObjectPath, QVariantMap)), on);
    listenToPortal(bus_, PortalRequest::portalPath, clipboard, "SelectionTransfer", this,
                   SLOT(transferRequested(QDBusObjectPath, QString, uint)), on);
}

// Own text is answered directly. Otherwise the type list from the last owner change decides which
// type to request.
std::optional<QString> PortalClipboard::text() {
    if (owns_) {
        return QString::fromUtf8(ownText_);
    }
    if (!session_->clipboardGranted()) {
        return std::nullopt;
    }
    const QString type = preferredTextType(othersTypes_);
    if (type.isEmpty()) {
        return std::nullopt; // an image or files: nothing Quillo keeps
    }
    QDBusMessage read = call("SelectionRead");
    read << type;
    const QDBusMessage reply = bus_.call(read, QDBus::Block, portalCallLimitMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        qWarning().noquote() << "Quillo: could not read the clipboard through the desktop:"
                             << reply.errorMessage();
        return std::nullopt;
    }
    const int fd = ownCopy(qdbus_cast<QDBusUnixFileDescriptor>(reply.arguments().constFirst()));
    if (fd < 0) {
        return std::nullopt;
    }
    const std::optional<QByteArray> data = readPipeWithin(fd, readLimit);
    if (!data) {
        qWarning("Quillo: the application holding the clipboard did not send its text in time");
        return std::nullopt;
    }
    return QString::fromUtf8(*data);
}

void PortalClipboard::offer(const QString& text) {
    setSelection(text, true);
}

bool PortalClipboard::holdsOffer() const {
    return owns_ && ownIsOffer_;
}

void PortalClipboard::watchFetches(std::function<void()> onFetched) {
    onFetched_ = std::move(onFetched);
}

void PortalClipboard::forgetOffer() {
    ownIsOffer_ = false;
    onFetched_ = nullptr;
}

void PortalClipboard::restore(const QString& text) {
    setSelection(text, false);
}

// While the session is Starting, the text is kept and pending_ is set, and sessionSettled later
// sends or drops it. Outside Starting and without a grant, nothing changes, not even owns_. owns_
// becomes true before the portal answers, and a failed SetSelection clears it again.
void PortalClipboard::setSelection(const QString& text, bool isOffer) {
    onFetched_ = nullptr;
    if (session_->state() == RemoteDesktopSession::State::Starting) {
        pending_ = true; // set once the user allows it
    } else if (!session_->clipboardGranted()) {
        qWarning("Quillo: the desktop gives no clipboard access; the text was not copied");
        return;
    }
    ownText_ = text.toUtf8();
    owns_ = true;
    ownIsOffer_ = isOffer;
    if (!pending_) {
        sendSelection();
    }
}

// selectionsInFlight_ counts unanswered SetSelection calls; ownerChanged uses it to ignore reports
// that predate them.
void PortalClipboard::sendSelection() {
    QStringList types;
    for (const char* type : clipboardTextTypes) {
        types << QString::fromLatin1(type);
    }
    QDBusMessage set = call("SetSelection");
    set << QVariantMap{{"mime_types", types}};
    ++selectionsInFlight_;
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(set), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher* finished) {
                finished->deleteLater();
                --selectionsInFlight_;
                if (finished->isError()) {
                    qWarning().noquote()
                        << "Quillo: could not set the clipboard:" << finished->error().message();
                    owns_ = false;
                    onFetched_ = nullptr;
                }
            });
}

// Ignored while any SetSelection is unanswered. For example, two quick offers leave the count at
// 2, and an owner change that arrives before both replies is treated as stale.
void PortalClipboard::ownerChanged(const QDBusObjectPath& session, const QVariantMap& options) {
    if (session.path() != handle_ || options.value("session_is_owner").toBool() ||
        selectionsInFlight_ > 0) {
        return; // another session's news, our own selection, or news older than it
    }
    // Another application copied: the clipboard is theirs.
    owns_ = false;
    ownIsOffer_ = false;
    ownText_.clear();
    onFetched_ = nullptr;
    othersTypes_ = options.value("mime_types").toStringList();
}

// Every path answers the request's serial through writeDone: false when nothing is owned or no
// pipe came, otherwise the writer's result. The lambda captures ownText_ by value, so a later
// setSelection does not change text already being handed over.
void PortalClipboard::transferRequested(const QDBusObjectPath& session, const QString& /*type*/,
                                        uint serial) {
    if (session.path() != handle_) {
        return; // meant for another session
    }
    if (!owns_) {
        writeDone(serial, false);
        return;
    }
    QDBusMessage write = call("SelectionWrite");
    write << serial;
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(write), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, serial, text = ownText_](QDBusPendingCallWatcher* finished) {
                finished->deleteLater();
                const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *finished;
                const int fd = reply.isError() ? -1 : ownCopy(reply.value());
                if (fd < 0) {
                    qWarning().noquote()
                        << "Quillo: could not hand the clipboard over:" << reply.error().message();
                    writeDone(serial, false);
                    return;
                }
                PipeWriter::start(fd, text, this,
                                  [this, serial](bool complete) { writeDone(serial, complete); });
            });
    // Scheduled regardless of whether the write later succeeds; the callback is read again when
    // the timer fires.
    if (ownIsOffer_ && onFetched_) {
        // Later, so the callback may replace the selection safely.
        QTimer::singleShot(0, this, [this] {
            if (const auto callback = onFetched_) {
                callback();
            }
        });
    }
}

// Sent without waiting for a reply, so a transfer's end never blocks the main thread.
void PortalClipboard::writeDone(uint serial, bool success) {
    QDBusMessage done = call("SelectionWriteDone");
    done << serial << success;
    bus_.call(done, QDBus::NoBlock);
}

// Each portal clipboard method used here takes the session handle first; callers append the
// remaining arguments.
QDBusMessage PortalClipboard::call(const QString& method) const {
    QDBusMessage message =
        QDBusMessage::createMethodCall(PortalRequest::portalService, PortalRequest::portalPath,
                                       RemoteDesktopSession::clipboardInterface, method);
    message << QVariant::fromValue(QDBusObjectPath(handle_));
    return message;
}

} // namespace quillo::app
