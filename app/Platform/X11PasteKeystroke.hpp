#pragma once

#include "app/Platform/PasteKeystroke.hpp"

#include <QByteArray>

struct _XDisplay;

namespace quillo::app {

// Ctrl+V through XTest. The X server merges synthetic and physical key state, so every other
// modifier key that is down is released first; otherwise a held Alt would turn the paste into
// Ctrl+Alt+V.
class X11PasteKeystroke final : public PasteKeystroke {
public:
    explicit X11PasteKeystroke(QByteArray displayName = {});
    ~X11PasteKeystroke() override;

    std::chrono::milliseconds prepare() override { return std::chrono::milliseconds{0}; }
    Expected<void, PasteKeystrokeError> send() override;

private:
    Expected<void, PasteKeystrokeError> connect();

    QByteArray displayName_;
    _XDisplay* display_ = nullptr;
};

} // namespace quillo::app
