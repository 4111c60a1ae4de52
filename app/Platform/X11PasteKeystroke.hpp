#pragma once

#include "app/Platform/PasteKeystroke.hpp"
#include "app/Platform/X11ControlShortcut.hpp"

#include <QByteArray>

namespace quillo::app {

// Ctrl+V through XTest, with the modifiers the user still holds released first.
class X11PasteKeystroke final : public PasteKeystroke {
public:
    explicit X11PasteKeystroke(QByteArray displayName = {});

    std::chrono::milliseconds prepare() override { return std::chrono::milliseconds{0}; }
    Expected<void, PasteKeystrokeError> send() override;

private:
    X11ControlShortcut shortcut_;
};

} // namespace quillo::app
