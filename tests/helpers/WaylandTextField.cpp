// A text field for the Wayland tests: a Qt window with one line edit, run under the test's
// compositor (QT_QPA_PLATFORM=wayland). It prints "focused" once its window has keyboard focus
// ("unfocused" when it loses it), then the field's text after every change, one line each, and
// "keys: Ctrl+V" or "keys: Ctrl+Shift+V" for a paste shortcut it receives. "--app-id NAME" gives
// its window that Wayland app_id (a terminal's, say).
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTextStream>
#include <QWindow>

namespace {

// Prints the paste shortcuts the field receives, whether or not it pastes on them.
class ShortcutPrinter : public QObject {
public:
    explicit ShortcutPrinter(QTextStream& out) : out_(out) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress) {
            const auto* key = static_cast<QKeyEvent*>(event);
            const auto modifiers = key->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier);
            if (key->key() == Qt::Key_V && (modifiers & Qt::ControlModifier)) {
                out_ << (modifiers & Qt::ShiftModifier ? "keys: Ctrl+Shift+V\n" : "keys: Ctrl+V\n");
                out_.flush();
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QTextStream& out_;
};

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const QStringList arguments = QApplication::arguments();
    if (const auto at = arguments.indexOf("--app-id"); at > 0 && at + 1 < arguments.size()) {
        QGuiApplication::setDesktopFileName(arguments.at(at + 1));
    }
    QTextStream out(stdout);
    QLineEdit field;
    ShortcutPrinter printer(out);
    field.installEventFilter(&printer);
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
