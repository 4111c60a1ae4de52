#include "app/Platform/Session/MotionPreference.hpp"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QPointer>

namespace quillo::app {

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString settingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString gnomeGroup = QStringLiteral("org.gnome.desktop.interface");
const QString gnomeKey = QStringLiteral("enable-animations");
const QString kdeGroup = QStringLiteral("org.kde.kdeglobals.KDE");
const QString kdeKey = QStringLiteral("AnimationDurationFactor");

// The portal's Read wraps the value in one variant more than its signature says.
QVariant unwrap(QVariant value) {
    while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>()) {
        value = value.value<QDBusVariant>().variant();
    }
    return value;
}

} // namespace

MotionPreference::MotionPreference(QDBusConnection bus, QObject* parent)
    : QObject(parent), bus_(std::move(bus)) {
    if (!bus_.isConnected()) {
        return;
    }
    // QtDBus matches the signal to the slot only once QDBusVariant is a registered type, which
    // nothing in the process may have done yet.
    qRegisterMetaType<QDBusVariant>();
    bus_.connect(portalService, portalPath, settingsInterface, QStringLiteral("SettingChanged"),
                 this, SLOT(onSettingChanged(QString, QString, QDBusVariant)));
    read(gnomeGroup, gnomeKey);
    read(kdeGroup, kdeKey);
}

MotionPreference& MotionPreference::shared() {
    static QPointer<MotionPreference> instance;
    if (instance == nullptr) {
        instance =
            new MotionPreference(QDBusConnection::sessionBus(), QCoreApplication::instance());
    }
    return *instance;
}

void MotionPreference::read(const QString& group, const QString& key) {
    auto call = QDBusMessage::createMethodCall(portalService, portalPath, settingsInterface,
                                               QStringLiteral("Read"));
    call << group << key;
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, group, key] {
        watcher->deleteLater();
        const QDBusPendingReply<QDBusVariant> reply = *watcher;
        if (!reply.isError()) { // an unknown key or no portal: nothing to honour
            apply(group, key, reply.value().variant());
        }
    });
}

void MotionPreference::onSettingChanged(const QString& group, const QString& key,
                                        const QDBusVariant& value) {
    apply(group, key, value.variant());
}

void MotionPreference::apply(const QString& group, const QString& key, const QVariant& value) {
    const QVariant setting = unwrap(value);
    bool reduce = reduceMotion_;
    const int type = setting.typeId();
    // Only values of the setting's own type count: a string "false" is no switch.
    if (group == gnomeGroup && key == gnomeKey && type == QMetaType::Bool) {
        reduce = !setting.toBool();
    } else if (group == kdeGroup && key == kdeKey &&
               (type == QMetaType::Double || type == QMetaType::Int)) {
        reduce = setting.toDouble() <= 0;
    } else {
        return;
    }
    if (reduce != reduceMotion_) {
        reduceMotion_ = reduce;
        emit changed();
    }
}

} // namespace quillo::app
