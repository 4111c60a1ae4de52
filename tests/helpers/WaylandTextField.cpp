// A text field for the Wayland tests: a Qt window with one line edit, run under the test's
// compositor (QT_QPA_PLATFORM=wayland). It prints "focused" once its window has keyboard focus
// ("unfocused" when it loses it), then the field's text after every change, one line each.
#include <QApplication>
#include <QLineEdit>
#include <QTextStream>
#include <QWindow>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QTextStream out(stdout);
    QLineEdit field;
    field.setMinimumWidth(400);
    QObject::connect(&app, &QGuiApplication::focusWindowChanged, &field, [&](QWindow* window) {
        out << (window != nullptr ? "focused\n" : "unfocused\n");
        out.flush();
    });
    QObject::connect(&field, &QLineEdit::textChanged, &field, [&](const QString& text) {
        out << text << '\n';
        out.flush();
    });
    field.show();
    field.setFocus();
    return QApplication::exec();
}
