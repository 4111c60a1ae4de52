#include "app/Services/Delivery/SelectionService.hpp"

#include "app/Platform/Clipboard/Clipboard.hpp"
#include "app/Platform/Paste/X11ControlShortcut.hpp"
#include "app/Platform/Session/DesktopSession.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QTimer>

#include <utility>

namespace quillo::app {

namespace {

QClipboard* clipboard() {
    return QGuiApplication::clipboard();
}

// Every format the clipboard offers, copied out, so that an image or a file list survives the
// capture as well as text does.
std::unique_ptr<QMimeData> copyOf(const QMimeData* source) {
    auto copy = std::make_unique<QMimeData>();
    if (source != nullptr) {
        for (const QString& format : source->formats()) {
            copy->setData(format, source->data(format));
        }
    }
    return copy;
}

std::optional<QString> nonEmpty(QString text) {
    return text.isEmpty() ? std::nullopt : std::optional{std::move(text)};
}

} // namespace

SelectionService& SelectionService::shared() {
    // Owned by the application object, so it goes before the display connection does.
    static auto* instance = new SelectionService({}, QCoreApplication::instance());
    return *instance;
}

SelectionService::SelectionService(QByteArray displayName, QObject* parent) : QObject(parent) {
    copyTimer_.setSingleShot(true);
    copyTimer_.setInterval(copyTimeout);
    connect(&copyTimer_, &QTimer::timeout, this, &SelectionService::finishCopy);
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        windows_ = std::make_unique<X11ActiveWindowTracker>(displayName);
        copyShortcut_ = std::make_unique<X11ControlShortcut>(displayName);
    }
}

SelectionService::~SelectionService() = default;

std::optional<ExternalWindow> SelectionService::lastExternalApp() const {
    return windows_ ? windows_->lastExternalWindow() : std::nullopt;
}

std::int64_t SelectionService::lastExternalAppPID() const {
    const auto app = lastExternalApp();
    return app ? app->pid : 0;
}

std::optional<QString> SelectionService::getSelectedTextViaAccessibility() const {
    if (DesktopSession::current().kind == DesktopSession::Kind::Wayland) {
        // Qt sees a Wayland primary selection only while one of Quillo's windows has focus;
        // the compositor's data-control protocol shows it always.
        std::optional<QString> selected = Clipboard::forSession().selectionText();
        return selected ? nonEmpty(*std::move(selected)) : std::nullopt;
    }
    QClipboard* board = clipboard();
    if (board == nullptr || !board->supportsSelection()) {
        return std::nullopt;
    }
    return nonEmpty(board->text(QClipboard::Selection));
}

void SelectionService::getSelectedTextViaClipboard(Completion completion) {
    waiting_.push_back(std::move(completion));
    if (waiting_.size() > 1) {
        return; // the running capture answers this one too
    }
    QClipboard* board = clipboard();
    if (board == nullptr || !copyShortcut_) {
        // No keystroke to send here (Wayland): nothing can be copied on our behalf.
        QTimer::singleShot(0, this, &SelectionService::finishCopy);
        return;
    }
    savedClipboard_ = copyOf(board->mimeData(QClipboard::Clipboard));
    // Empty, so that whatever turns up was put there by the copy.
    board->clear(QClipboard::Clipboard);
    if (const auto target = lastExternalApp(); target && windows_->isAlive(target->window)) {
        windows_->activate(target->window);
    }
    keystrokeSent_ = false;
    clipboardWatch_ = connect(board, &QClipboard::changed, this, [this](QClipboard::Mode mode) {
        if (mode == QClipboard::Clipboard) {
            onClipboardChanged();
        }
    });
    QTimer::singleShot(activationDelay, this, &SelectionService::sendCopy);
}

void SelectionService::sendCopy() {
    if (!copyShortcut_->send('c')) {
        finishCopy(); // no XTest: nothing was copied, which the caller reports
        return;
    }
    keystrokeSent_ = true;
    copyTimer_.start();
}

void SelectionService::onClipboardChanged() {
    QClipboard* board = clipboard();
    // The target has taken the clipboard with its selection (an owner that went away, as after
    // our own clearing, offers nothing and is not the copy).
    const QMimeData* offered = board != nullptr ? board->mimeData(QClipboard::Clipboard) : nullptr;
    if (keystrokeSent_ && offered != nullptr && !board->ownsClipboard() &&
        !offered->formats().isEmpty()) {
        finishCopy();
    }
}

void SelectionService::finishCopy() {
    keystrokeSent_ = false;
    copyTimer_.stop();
    disconnect(clipboardWatch_);
    std::optional<QString> copied;
    if (QClipboard* board = clipboard(); board != nullptr && savedClipboard_) {
        copied = nonEmpty(board->text(QClipboard::Clipboard));
        if (savedClipboard_->formats().isEmpty()) {
            board->clear(QClipboard::Clipboard);
        } else {
            board->setMimeData(savedClipboard_.release(), QClipboard::Clipboard);
        }
    }
    savedClipboard_.reset();
    auto waiting = std::exchange(waiting_, {});
    for (auto& completion : waiting) {
        completion(copied);
    }
}

} // namespace quillo::app
