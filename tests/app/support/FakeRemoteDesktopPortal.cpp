/*
 * Implements the fake portal as a D-Bus virtual object at the portal path, answered on its own
 * thread under one mutex. handleMessage routes Properties Get, Session calls, RemoteDesktop calls
 * and Clipboard calls. Most RemoteDesktop calls reply at once with a request path, and their
 * Response signal follows 20 ms later through answerLater. Start goes through answerStart, which
 * counts a prompt unless a still-valid restore token comes with it. The clipboard belongs either
 * to the session, after SetSelection, or to the test, after userCopies. pasteLocked takes the
 * test's text directly or asks the session for its text through SelectionTransfer, SelectionWrite
 * and SelectionWriteDone.
 */
#include "app/support/FakeRemoteDesktopPortal.hpp"

#include "app/Platform/Clipboard/PipeTransfer.hpp"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QFile>
#include <QMutexLocker>
#include <QTimer>

#include <fcntl.h>
#include <linux/input-event-codes.h>
#include <unistd.h>

#include <array>
#include <chrono>

namespace quillo::test {

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString remoteDesktop = QStringLiteral("org.freedesktop.portal.RemoteDesktop");
const QString clipboard = QStringLiteral("org.freedesktop.portal.Clipboard");
const QString textType = QStringLiteral("text/plain;charset=utf-8");

// Turns the caller's unique bus name into a path element: ":1.42" becomes "1_42", as used in
// request and session paths.
QString senderElement(const QDBusMessage& message) {
    QString sender = message.service().mid(1);
    sender.replace('.', '_');
    return sender;
}

} // namespace

FakeRemoteDesktopPortal::FakeRemoteDesktopPortal(QDBusConnection bus) : bus_(std::move(bus)) {
    // Tests running in parallel share the desktop session's bus, where only one portal can hold
    // the name: another test's portal goes within seconds and is waited for. Anything else
    // holding it (a real portal) will not go, so the test fails at once and names it.
    QDeadlineTimer deadline(std::chrono::seconds(60));
    // An empty answer from nameHolder covers two cases: the name was freed meanwhile, or this same
    // test executable holds it. Both lead to another try 50 ms later.
    bool named = bus_.registerService(portalService);
    while (!named && error_.isEmpty()) {
        const QString holder = nameHolder();
        if (!holder.isEmpty()) {
            error_ = portalService + " is held by " + holder + ", not by a test's portal";
        } else if (deadline.hasExpired()) {
            error_ = portalService + " is still held by another test's portal after 60 s";
        } else {
            QThread::msleep(50);
            named = bus_.registerService(portalService);
        }
    }
    // Registration is tried only once the name is held. Without the name, error_ was already set
    // by the loop.
    if (named && !bus_.registerVirtualObject(portalPath, this, QDBusConnection::SubPath)) {
        error_ = QStringLiteral("the test portal could not register its object");
    }
    // Moved after registering: the bus gives it helpers of its own, which move along.
    thread_.start();
    moveToThread(&thread_);
}

QString FakeRemoteDesktopPortal::error() const {
    return error_;
}

QString FakeRemoteDesktopPortal::nameHolder() const {
    // An invalid reply means nobody owns the name at this moment.
    const QDBusReply<uint> pid = bus_.interface()->servicePid(portalService);
    if (!pid.isValid()) {
        return {}; // gone meanwhile
    }
    const QString exe = QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid.value()));
    // Compares executables through /proc, so a portal in another process of the same test binary
    // counts as a test's portal, not as a foreign one.
    if (exe == QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))) {
        return {};
    }
    return QStringLiteral("%1 (pid %2)")
        .arg(exe.isEmpty() ? QStringLiteral("?") : exe)
        .arg(pid.value());
}

FakeRemoteDesktopPortal::~FakeRemoteDesktopPortal() {
    // Stops the bus routing calls to this object, gives up the name, then ends the thread that
    // answered them.
    bus_.unregisterObject(portalPath, QDBusConnection::UnregisterTree);
    bus_.unregisterService(portalService);
    thread_.quit();
    thread_.wait();
}

void FakeRemoteDesktopPortal::setConsent(uint response) {
    QMutexLocker lock(&mutex_);
    consent_ = response;
}

void FakeRemoteDesktopPortal::setDevicesGranted(uint devices) {
    QMutexLocker lock(&mutex_);
    devicesGranted_ = devices;
}

void FakeRemoteDesktopPortal::setOffersClipboard(bool offers) {
    QMutexLocker lock(&mutex_);
    offersClipboard_ = offers;
}

void FakeRemoteDesktopPortal::holdStart(bool hold) {
    QMutexLocker lock(&mutex_);
    holdStart_ = hold;
}

// std::exchange empties heldStart_, so a second release, or one with nothing held, answers
// nothing.
void FakeRemoteDesktopPortal::releaseStart() {
    QMutexLocker lock(&mutex_);
    holdStart_ = false;
    if (!heldStart_.isEmpty()) {
        answerStart(std::exchange(heldStart_, QString()));
    }
}

// Each generated getter takes the mutex and returns the member by value.
#define QUILLO_LOCKED_GETTER(Type, name, member)                                                   \
    Type FakeRemoteDesktopPortal::name() const {                                                   \
        QMutexLocker lock(&mutex_);                                                                \
        return member;                                                                             \
    }
QUILLO_LOCKED_GETTER(int, prompts, prompts_)
QUILLO_LOCKED_GETTER(QStringList, calls, calls_)
QUILLO_LOCKED_GETTER(QVariantMap, selectDevicesOptions, selectDevices_)
QUILLO_LOCKED_GETTER(bool, clipboardRequested, clipboardRequested_)
QUILLO_LOCKED_GETTER(bool, sessionStarted, started_)
QUILLO_LOCKED_GETTER(bool, sessionClosed, closed_)
QUILLO_LOCKED_GETTER(QString, session, session_)
QUILLO_LOCKED_GETTER(QString, lastToken, lastToken_)
QUILLO_LOCKED_GETTER(QStringList, pasted, pasted_)
QUILLO_LOCKED_GETTER(bool, sessionOwnsClipboard, sessionOwns_)
QUILLO_LOCKED_GETTER(int, selectionsSet, selectionsSet_)
#undef QUILLO_LOCKED_GETTER

QList<QPair<int, uint>> FakeRemoteDesktopPortal::keys() const {
    QMutexLocker lock(&mutex_);
    return keys_;
}

// Emits SelectionOwnerChanged with session_is_owner false. A later paste then takes othersText_
// without asking the session.
void FakeRemoteDesktopPortal::userCopies(const QString& text) {
    QMutexLocker lock(&mutex_);
    othersText_ = text;
    sessionOwns_ = false;
    ownerChanged(false);
}

void FakeRemoteDesktopPortal::applicationPastes() {
    QMutexLocker lock(&mutex_);
    pasteLocked();
}

// Returning false leaves the message unhandled. Every handled path sends exactly one reply or
// error and returns true.
bool FakeRemoteDesktopPortal::handleMessage(const QDBusMessage& message,
                                            const QDBusConnection& connection) {
    QMutexLocker lock(&mutex_);
    const QList<QVariant> args = message.arguments();
    const QString member = message.member();
    QDBusMessage reply = message.createReply();
    // Only Get on RemoteDesktop, or on Clipboard when it is offered, is answered. Whatever
    // property is asked, the answer is the unsigned value 2.
    if (message.interface() == QLatin1String("org.freedesktop.DBus.Properties")) {
        const QString interface = args.value(0).toString();
        if (member != QLatin1String("Get") ||
            (interface != remoteDesktop && (interface != clipboard || !offersClipboard_))) {
            return false;
        }
        reply << QVariant::fromValue(QDBusVariant(uint{2}));
        connection.send(reply);
        return true;
    }
    // Every non-Properties member name is recorded here, including calls that are refused
    // afterwards.
    calls_ << member;
    if (message.interface() == QLatin1String("org.freedesktop.portal.Session")) {
        // Any Session call stops the session. It counts as closing only when the path is the
        // current session's.
        closed_ = message.path() == session_;
        started_ = false;
    } else if (message.interface() == remoteDesktop) {
        // NotifyKeyboardKeycode carries (session, options, keycode, state), so its options sit at
        // index 1. The other methods take the options last.
        const QVariantMap options = qdbus_cast<QVariantMap>(
            args.value(member == "NotifyKeyboardKeycode" ? 1 : args.size() - 1));
        const QString request = requestPath(message, options);
        if (member == "CreateSession") {
            // For example "/org/freedesktop/portal/desktop/session/1_42/tok" for sender ":1.42"
            // and session_handle_token "tok".
            session_ = QStringLiteral("%1/session/%2/%3")
                           .arg(portalPath, senderElement(message),
                                options.value("session_handle_token").toString());
            answerLater(request, 0, {{"session_handle", session_}}); // a string, as sent
        } else if (member == "SelectDevices") {
            selectDevices_ = options;
            answerLater(request, 0, {});
        } else if (member == "Start") {
            // While held, only the latest Start's request is kept for releaseStart.
            if (holdStart_) {
                heldStart_ = request;
            } else {
                answerStart(request);
            }
        } else if (member == "NotifyKeyboardKeycode") {
            // Keys are refused unless the session started, the keyboard bit (1) was granted, and
            // the call names the current session.
            if (!started_ || (devicesGranted_ & 1) == 0 ||
                qdbus_cast<QDBusObjectPath>(args.value(0)).path() != session_) {
                connection.send(message.createErrorReply(QDBusError::AccessDenied, "not started"));
                return true;
            }
            const int key = args.value(2).toInt();
            const uint state = args.value(3).toUInt();
            keys_ << qMakePair(key, state);
            // Ctrl is tracked through press (1) and release (0). Only a V press while Ctrl is down
            // pastes. Other keys and the V release are only recorded.
            if (key == KEY_LEFTCTRL) {
                controlDown_ = state == 1;
            } else if (key == KEY_V && state == 1 && controlDown_) {
                pasteLocked(); // the focused application pastes
            }
        } else {
            return false;
        }
        // Key events get an empty reply. The other calls return their request path, and the
        // Response signal follows.
        if (member != "NotifyKeyboardKeycode") {
            reply << QVariant::fromValue(QDBusObjectPath(request));
        }
    } else if (message.interface() == clipboard) {
        if (member == "RequestClipboard") {
            clipboardRequested_ = true;
        } else if (member == "SetSelection") {
            sessionOwns_ = true;
            ++selectionsSet_;
            ownerChanged(true);
        } else if (member == "SelectionWrite") {
            // The serial must come from pasteLocked and not have been written yet. remove() makes
            // each serial usable once.
            const uint serial = args.value(1).toUInt();
            std::array<int, 2> pipe{};
            if (!requestedTransfers_.remove(serial) || ::pipe2(pipe.data(), O_CLOEXEC) != 0) {
                connection.send(message.createErrorReply(QDBusError::InvalidArgs, "bad serial"));
                return true;
            }
            // The application reads while the session writes, as a real one does.
            transfers_[serial] = std::async(std::launch::async, [fd = pipe[0]] {
                return app::readPipeWithin(fd, std::chrono::milliseconds(5000));
            });
            // The descriptor object holds its own duplicate of the write end. Closing the local
            // copy lets the reader see end of file once the session closes its copy.
            reply << QVariant::fromValue(QDBusUnixFileDescriptor(pipe[1]));
            ::close(pipe[1]);
        } else if (member == "SelectionWriteDone") {
            // get() waits for the reader, which gives up after 5 s. The text is recorded only if
            // the session reports success and the read produced data. An unknown serial is ignored
            // but still answered.
            const uint serial = args.value(1).toUInt();
            if (const auto transfer = transfers_.find(serial); transfer != transfers_.end()) {
                const auto text = transfer->second.get();
                transfers_.erase(transfer);
                if (args.value(2).toBool() && text) {
                    pasted_ << QString::fromUtf8(*text);
                }
            }
        } else if (member == "SelectionRead") {
            std::array<int, 2> pipe{};
            if (::pipe2(pipe.data(), O_CLOEXEC) != 0) {
                return false;
            }
            // The whole text goes into the pipe and the write end is closed before the read end is
            // handed over, so the session reads the text and then end of file.
            const QByteArray text = othersText_.toUtf8();
            (void)::write(pipe[1], text.constData(), static_cast<size_t>(text.size()));
            ::close(pipe[1]);
            reply << QVariant::fromValue(QDBusUnixFileDescriptor(pipe[0]));
            ::close(pipe[0]);
        } else {
            return false;
        }
    } else {
        return false;
    }
    connection.send(reply);
    return true;
}

QString FakeRemoteDesktopPortal::requestPath(const QDBusMessage& message,
                                             const QVariantMap& options) const {
    return QStringLiteral("%1/request/%2/%3")
        .arg(portalPath, senderElement(message), options.value("handle_token").toString());
}

// Each token is single-use. With persist_mode 2, the first Start has no token: prompts_ becomes 1,
// and with consent 0 it returns "restore-token-1". Starting again with that token skips the prompt
// and returns "restore-token-2". Reusing "restore-token-1" prompts again.
void FakeRemoteDesktopPortal::answerStart(const QString& request) {
    const QString token = selectDevices_.value("restore_token").toString();
    uint response = 0;
    if (token.isEmpty() || !validTokens_.remove(token)) {
        ++prompts_; // the dialog: no token, or one that was spent or never issued
        response = consent_;
    }
    QVariantMap results;
    // A declined dialog (consent 1) answers with response 1 and empty results, and the session
    // stays unstarted.
    if (response == 0) {
        started_ = true;
        results.insert("devices", devicesGranted_);
        results.insert("clipboard_enabled", clipboardRequested_);
        if (selectDevices_.value("persist_mode").toUInt() == 2) {
            lastToken_ = QStringLiteral("restore-token-%1").arg(++nextToken_);
            validTokens_.insert(lastToken_);
            results.insert("restore_token", lastToken_);
        }
    }
    answerLater(request, response, results);
}

// The single-shot runs on this object's thread after 20 ms, so the caller has its request path
// before the Response arrives.
void FakeRemoteDesktopPortal::answerLater(const QString& request, uint response,
                                          const QVariantMap& results) {
    // The answer comes later, on the request object, as the user would give it.
    QTimer::singleShot(20, this, [this, request, response, results] {
        QDBusMessage answer =
            QDBusMessage::createSignal(request, "org.freedesktop.portal.Request", "Response");
        answer << response << results;
        bus_.send(answer);
    });
}

// Announces the new owner with the current session path and the single text MIME type.
void FakeRemoteDesktopPortal::ownerChanged(bool sessionIsOwner) {
    QDBusMessage signal =
        QDBusMessage::createSignal(portalPath, clipboard, "SelectionOwnerChanged");
    signal << QVariant::fromValue(QDBusObjectPath(session_))
           << QVariantMap{{"mime_types", QStringList{textType}},
                          {"session_is_owner", sessionIsOwner}};
    bus_.send(signal);
}

void FakeRemoteDesktopPortal::pasteLocked() {
    // Without session ownership, the paste takes othersText_ as is.
    if (!sessionOwns_) {
        pasted_ << othersText_;
        return;
    }
    // Serials count up from 1, one per paste that asks the session.
    const uint serial = nextSerial_++;
    requestedTransfers_.insert(serial);
    QDBusMessage signal = QDBusMessage::createSignal(portalPath, clipboard, "SelectionTransfer");
    signal << QVariant::fromValue(QDBusObjectPath(session_)) << textType << serial;
    bus_.send(signal);
}

} // namespace quillo::test
