/*
 * Keeps one QQmlEngine for the process, parented to the application object, and makes view windows
 * from the QML files compiled into the resources. createWindow() loads a view, checks that its
 * root is a window and hands the caller ownership of it, or returns the engine's error text.
 */
#include "app/ViewEngine.hpp"

#include <QCoreApplication>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QUrl>

namespace quillo::app {

QQmlEngine& ViewEngine::shared() {
    // A QPointer turns null if the engine is ever deleted, so the next call creates a new one
    // instead of returning a dangling reference.
    static QPointer<QQmlEngine> engine;
    if (engine == nullptr) {
        // Owned by the application object, so it goes before QApplication does.
        engine = new QQmlEngine(QCoreApplication::instance());
    }
    return *engine;
}

Expected<std::unique_ptr<QQuickWindow>, QString>
ViewEngine::createWindow(const QString& name, const QVariantMap& initialProperties) {
    const QUrl url(QStringLiteral("qrc:/quillo/views/%1.qml").arg(name));
    QQmlComponent component(&shared(), url, QQmlComponent::PreferSynchronous);
    if (component.isError()) {
        return Unexpected{component.errorString()};
    }
    // Held in a unique_ptr so a root that turns out not to be a window is deleted on the failing
    // return below.
    std::unique_ptr<QObject> root(component.createWithInitialProperties(initialProperties));
    if (root == nullptr) {
        return Unexpected{component.errorString()};
    }
    auto* window = qobject_cast<QQuickWindow*>(root.get());
    if (window == nullptr) {
        return Unexpected{
            QStringLiteral("%1: the view's root is not a window").arg(url.toString())};
    }
    // Ownership moves from the QObject pointer to the returned QQuickWindow pointer, which points
    // at the same object.
    root.release();
    return std::unique_ptr<QQuickWindow>(window);
}

} // namespace quillo::app
