#pragma once

#include "app/Platform/Clipboard/Clipboard.hpp"
#include "app/Platform/Clipboard/QtClipboard.hpp"

#include <QByteArray>
#include <QDBusConnection>
#include <QObject>
#include <QStringList>

#include <memory>

class QDBusObjectPath;

namespace quillo::app {

class RemoteDesktopSession;

// The clipboard through the desktop's RemoteDesktop portal (org.freedesktop.portal.Clipboard),
// for compositors without a data-control protocol (GNOME). Quillo's session owns the clipboard
// after SetSelection; a pasting application's request arrives as SelectionTransfer, answered
// through SelectionWrite's pipe and SelectionWriteDone. Another application's copy arrives as
// SelectionOwnerChanged and is read through SelectionRead. The portal has no primary selection:
// that is Qt's, as far as Qt sees it.
// Until the user has answered the desktop's dialog an offer waits and is set once allowed.
class PortalClipboard final : public QObject, public Clipboard {
    Q_OBJECT

public:
    explicit PortalClipboard(std::shared_ptr<RemoteDesktopSession> session);
    ~PortalClipboard() override;
    PortalClipboard(const PortalClipboard&) = delete;
    PortalClipboard& operator=(const PortalClipboard&) = delete;

    std::optional<QString> text() override;
    void offer(const QString& text) override;
    bool holdsOffer() const override;
    bool waitsForPermission() const override { return pending_; }
    void watchFetches(std::function<void()> onFetched) override;
    void forgetOffer() override;
    void restore(const QString& text) override;
    std::optional<QString> selectionText() override { return qt_.selectionText(); }

private slots:
    void ownerChanged(const QDBusObjectPath& session, const QVariantMap& options);
    void transferRequested(const QDBusObjectPath& session, const QString& mimeType, uint serial);

private:
    void sessionSettled();
    void listen(bool on);
    void setSelection(const QString& text, bool isOffer);
    void sendSelection();
    void writeDone(uint serial, bool success);
    QDBusMessage call(const QString& method) const;

    std::shared_ptr<RemoteDesktopSession> session_;
    QDBusConnection bus_;
    QString handle_; // the session whose signals are ours, while granted
    // Quillo's text while it is (or is about to be) the clipboard's contents.
    QByteArray ownText_;
    bool owns_ = false;
    bool ownIsOffer_ = false;
    // SetSelection calls the portal has not answered yet: owner changes it reports before its
    // answer are about older contents.
    int selectionsInFlight_ = 0;
    // Waiting for the user's answer to the desktop's dialog.
    bool pending_ = false;
    // The text types of the clipboard's contents when another application owns it.
    QStringList othersTypes_;
    std::function<void()> onFetched_;
    QMetaObject::Connection watch_;
    QtClipboard qt_;
};

} // namespace quillo::app
