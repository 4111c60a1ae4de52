#pragma once

#include "app/Platform/Windows/X11ActiveWindowTracker.hpp"

#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QMimeData;

namespace quillo::app {

class X11ControlShortcut;

// Reads the text the user has selected in another application, for Learn Selection. The PRIMARY
// selection is tried first: on X11 it holds exactly what the user selected, and reading it
// touches nothing. Failing that, the last application the user worked in is brought back and
// made to copy its selection with Ctrl+C; the clipboard, in every format it held, is put back
// afterwards. Main thread only.
class SelectionService : public QObject {
    Q_OBJECT

public:
    using Completion = std::function<void(std::optional<QString>)>;

    // The target gets this long to come to the front before the keystroke...
    static constexpr std::chrono::milliseconds activationDelay{50};
    // ...and this long to put its selection on the clipboard.
    static constexpr std::chrono::milliseconds copyTimeout{1000};

    static SelectionService& shared();

    // `displayName` picks the X display (tests); empty means the session's.
    explicit SelectionService(QByteArray displayName = {}, QObject* parent = nullptr);
    ~SelectionService() override;

    // The PRIMARY selection, or none when it is empty. It stands where the other desktop's
    // accessibility interface stands.
    std::optional<QString> getSelectedTextViaAccessibility() const;
    // Calls `completion` exactly once, later, on the main thread, with the copied text or none.
    // A capture asked for while one runs shares its result.
    void getSelectedTextViaClipboard(Completion completion);

    // The last active window of another process, and its process id (0 when unknown).
    std::optional<ExternalWindow> lastExternalApp() const;
    std::int64_t lastExternalAppPID() const;

private:
    void sendCopy();
    void onClipboardChanged();
    void finishCopy();

    std::unique_ptr<X11ActiveWindowTracker> windows_;
    std::unique_ptr<X11ControlShortcut> copyShortcut_;
    std::unique_ptr<QMimeData> savedClipboard_;
    std::vector<Completion> waiting_;
    QMetaObject::Connection clipboardWatch_;
    QTimer copyTimer_; // ends a capture whose target copies nothing
    bool keystrokeSent_ = false;
};

} // namespace quillo::app
