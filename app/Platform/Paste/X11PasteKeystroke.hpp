#pragma once

#include "app/Platform/Paste/PasteKeystroke.hpp"

#include <QByteArray>

struct _XDisplay;

namespace quillo::app {

// Ctrl+V (Ctrl+Shift+V for terminals) through XTest, or the text typed key by key for terminals
// without a clipboard paste key; the focused window is told by its WM_CLASS. The X server merges
// synthetic and physical key state, so every other modifier key that is down is released
// first; otherwise a held Alt would turn the paste into Ctrl+Alt+V.
class X11PasteKeystroke final : public PasteKeystroke {
public:
    explicit X11PasteKeystroke(QByteArray displayName = {});
    ~X11PasteKeystroke() override;

    std::chrono::milliseconds prepare() override { return std::chrono::milliseconds{0}; }
    PasteMethod pasteMethod() override;
    Expected<void, PasteKeystrokeError> send(PasteMethod method) override;
    Expected<void, PasteKeystrokeError> type(const QString& text) override;

private:
    Expected<void, PasteKeystrokeError> connect();
    void tap(unsigned char key, bool withShift); // press and release, Shift around it if asked
    void typeCharacter(unsigned long keysym, unsigned char spare);

    QByteArray displayName_;
    _XDisplay* display_ = nullptr;
};

} // namespace quillo::app
