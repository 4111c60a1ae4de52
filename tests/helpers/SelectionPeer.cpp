// Another application for the selection tests: a window with a text field whose text is
// selected the way a program selects it (not by the mouse), so the PRIMARY selection stays
// empty and only Ctrl+C gets the text out. Prints its window id once it is shown.
//   quillo_selection_peer TEXT [--select]
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QTimer>

#include <cstdio>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    const QStringList arguments = QApplication::arguments();
    QLineEdit field(arguments.value(1));
    field.setWindowTitle(QStringLiteral("selection peer"));
    field.show();
    if (arguments.contains(QStringLiteral("--select"))) {
        field.selectAll();
    } else {
        field.deselect();
    }
    QApplication::clipboard()->clear(QClipboard::Selection);
    field.activateWindow();
    field.setFocus();
    QTimer::singleShot(0, &field, [&field] {
        std::printf("%llu\n", static_cast<unsigned long long>(field.winId()));
        std::fflush(stdout);
    });
    return QApplication::exec();
}
