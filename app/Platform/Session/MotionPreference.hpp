#pragma once

#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>
#include <QString>

namespace quillo::app {

// Whether the user asked the desktop for less motion: GNOME's "enable-animations" switched off,
// or KDE's animation speed set to instant. Read through the desktop portal's Settings interface,
// which both desktops serve, and followed as it changes. Qt 6.4 reports no such setting itself.
// Without a portal, motion stays on.
class MotionPreference : public QObject {
    Q_OBJECT

public:
    // Asks the portal on the given session bus; the answer arrives later (reduceMotion() is
    // false until then).
    explicit MotionPreference(QDBusConnection bus, QObject* parent = nullptr);

    // The session bus's instance, made on first use and owned by the application.
    static MotionPreference& shared();

    bool reduceMotion() const { return reduceMotion_; }

signals:
    void changed();

private slots:
    void onSettingChanged(const QString& group, const QString& key, const QDBusVariant& value);

private:
    void read(const QString& group, const QString& key);
    void apply(const QString& group, const QString& key, const QVariant& value);

    QDBusConnection bus_;
    bool reduceMotion_ = false;
};

} // namespace quillo::app
