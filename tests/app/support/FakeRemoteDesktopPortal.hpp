#pragma once

#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QMutex>
#include <QPair>
#include <QSet>
#include <QStringList>
#include <QThread>
#include <QVariantMap>

#include <future>
#include <map>
#include <optional>

namespace quillo::test {

// The desktop's RemoteDesktop and Clipboard portals as xdg-desktop-portal speaks them: a request
// object per call whose Response signal answers it later, session objects, a consent dialog the
// test answers, single-use restore tokens, key events, and a clipboard whose contents belong
// either to Quillo's session or to "another application" (the test). When Ctrl+V arrives, the
// focused application pastes: the portal asks the owner for the text (SelectionTransfer) and
// records what it got.
//
// It answers on a thread of its own, so that Quillo may wait for it on the main thread as it does
// for the real portal. Every accessor locks.
class FakeRemoteDesktopPortal final : public QDBusVirtualObject {
public:
    explicit FakeRemoteDesktopPortal(QDBusConnection bus);
    ~FakeRemoteDesktopPortal() override;
    FakeRemoteDesktopPortal(const FakeRemoteDesktopPortal&) = delete;
    FakeRemoteDesktopPortal& operator=(const FakeRemoteDesktopPortal&) = delete;

    // Why the portal is not on the bus (its name held by another program), or empty.
    QString error() const;

    // The user's answer in the dialog: 0 allows, 1 declines.
    void setConsent(uint response);
    // The devices the user lets the session use (1: the keyboard; 0: the clipboard only).
    void setDevicesGranted(uint devices);
    // Whether the portal has the Clipboard interface (xdg-desktop-portal 1.16 has none).
    void setOffersClipboard(bool offers);
    // Holds the answer to Start until releaseStart() (to test a forged answer meanwhile).
    void holdStart(bool hold);
    void releaseStart();

    int prompts() const;
    QStringList calls() const;
    QVariantMap selectDevicesOptions() const;
    bool clipboardRequested() const;
    bool sessionStarted() const;
    bool sessionClosed() const;
    QString session() const;
    QString lastToken() const;
    QList<QPair<int, uint>> keys() const;
    QStringList pasted() const;
    bool sessionOwnsClipboard() const;
    int selectionsSet() const;

    // Another application copies the text: the session loses the clipboard.
    void userCopies(const QString& text);
    // The focused application pastes (as on Ctrl+V).
    void applicationPastes();

    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

private:
    void answerLater(const QString& request, uint response, const QVariantMap& results);
    void answerStart(const QString& request);
    void ownerChanged(bool sessionIsOwner);
    void pasteLocked();
    QString requestPath(const QDBusMessage& message, const QVariantMap& options) const;
    // The program holding the portal's name when it is not a test like this one, else empty.
    QString nameHolder() const;

    QDBusConnection bus_;
    QThread thread_;
    QString error_; // set before the thread starts, then only read
    mutable QMutex mutex_;
    uint consent_ = 0;
    uint devicesGranted_ = 1;
    bool offersClipboard_ = true;
    bool holdStart_ = false;
    QString heldStart_;
    int prompts_ = 0;
    QStringList calls_;
    QVariantMap selectDevices_;
    bool clipboardRequested_ = false;
    bool started_ = false;
    bool closed_ = false;
    QString session_;
    QSet<QString> validTokens_;
    QString lastToken_;
    int nextToken_ = 0;
    QList<QPair<int, uint>> keys_;
    bool controlDown_ = false;
    QStringList pasted_;
    bool sessionOwns_ = false;
    int selectionsSet_ = 0;
    QString othersText_;
    uint nextSerial_ = 1;
    QSet<uint> requestedTransfers_; // serials asked of the session, not yet written
    // The pasting application's reads of what the session writes, by serial.
    std::map<uint, std::future<std::optional<QByteArray>>> transfers_;
};

} // namespace quillo::test
