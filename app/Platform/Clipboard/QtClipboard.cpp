#include "app/Platform/Clipboard/QtClipboard.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include <utility>

namespace quillo::app {

// Quillo's text on the clipboard. It notices when someone fetches it, which is how we know a
// paste has been served.
class InjectedMimeData final : public QMimeData {
public:
    explicit InjectedMimeData(const QString& text) { setText(text); }

    std::function<void()> onFetched;

protected:
    QVariant retrieveData(const QString& mimeType, QMetaType type) const override {
        // A copy: the callback may clear itself.
        if (const auto callback = onFetched) {
            callback();
        }
        return QMimeData::retrieveData(mimeType, type);
    }
};

QtClipboard::QtClipboard() = default;
QtClipboard::~QtClipboard() = default;

std::optional<QString> QtClipboard::text() {
    QClipboard* clipboard = QGuiApplication::clipboard();
    const QMimeData* current = clipboard != nullptr ? clipboard->mimeData() : nullptr;
    if (current == nullptr || !current->hasText()) {
        return std::nullopt;
    }
    return current->text();
}

void QtClipboard::offer(const QString& text) {
    watchFetches(nullptr);
    auto* payload = new InjectedMimeData(text); // the clipboard owns it from here
    payload_ = payload;
    if (QClipboard* clipboard = QGuiApplication::clipboard()) {
        clipboard->setMimeData(payload);
    }
}

bool QtClipboard::holdsOffer() const {
    QClipboard* clipboard = QGuiApplication::clipboard();
    return payload_ && clipboard != nullptr && clipboard->ownsClipboard() &&
           clipboard->mimeData() == payload_.data();
}

void QtClipboard::watchFetches(std::function<void()> onFetched) {
    if (InjectedMimeData* payload = payload_.data()) {
        payload->onFetched = std::move(onFetched);
    }
}

void QtClipboard::forgetOffer() {
    watchFetches(nullptr);
    payload_.clear();
}

void QtClipboard::restore(const QString& text) {
    forgetOffer();
    if (QClipboard* clipboard = QGuiApplication::clipboard()) {
        clipboard->setText(text);
    }
}

std::optional<QString> QtClipboard::selectionText() {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard == nullptr || !clipboard->supportsSelection()) {
        return std::nullopt;
    }
    const QMimeData* selected = clipboard->mimeData(QClipboard::Selection);
    if (selected == nullptr || !selected->hasText()) {
        return std::nullopt;
    }
    return selected->text();
}

} // namespace quillo::app
