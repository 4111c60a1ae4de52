#pragma once

#include "app/Platform/Clipboard/Clipboard.hpp"

#include <QPointer>

namespace quillo::app {

class InjectedMimeData;

// The clipboard through QClipboard: the whole desktop's on X11. On Wayland, Qt can set it only
// while one of Quillo's windows has focus.
class QtClipboard final : public Clipboard {
public:
    QtClipboard();
    ~QtClipboard() override;

    std::optional<QString> text() override;
    void offer(const QString& text) override;
    bool holdsOffer() const override;
    void watchFetches(std::function<void()> onFetched) override;
    void forgetOffer() override;
    void restore(const QString& text) override;
    std::optional<QString> selectionText() override;

private:
    QPointer<InjectedMimeData> payload_;
};

} // namespace quillo::app
