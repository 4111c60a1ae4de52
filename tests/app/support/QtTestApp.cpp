#include "app/support/QtTestApp.hpp"

#include "app/Indicators/IndicatorWindow.hpp"

#include <QApplication>

namespace quillo::test {

void ensureQtApp() {
    if (QCoreApplication::instance() != nullptr) {
        return;
    }
    static int argc = 1;
    static char name[] = "quillo_app_tests";
    static char* argv[] = {name, nullptr};
    // The views are drawn as the program draws them.
    app::IndicatorWindow::useSoftwareRenderer();
    static QApplication app(argc, argv);
}

} // namespace quillo::test
