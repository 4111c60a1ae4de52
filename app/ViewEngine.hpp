#pragma once

#include "base/Expected.hpp"

#include <QString>
#include <QVariantMap>

#include <memory>

class QQmlEngine;
class QQuickWindow;

namespace quillo::app {

// The one QML engine of the process and the way every view window is made from it. Views are the
// QML files under app/Views/, shipped as resources under qrc:/quillo/views/; their C++ objects
// reach them as initial properties, so a view holds no global state.
class ViewEngine {
public:
    ViewEngine() = delete;

    // Created on first use, on the main thread; the application object owns it.
    static QQmlEngine& shared();

    // Creates the window whose root item is the view `name` ("OverlayView" for
    // qrc:/quillo/views/OverlayView.qml). Fails with the engine's own description when the file
    // is missing, does not compile, or its root is not a window.
    static Expected<std::unique_ptr<QQuickWindow>, QString>
    createWindow(const QString& name, const QVariantMap& initialProperties = {});
};

} // namespace quillo::app
