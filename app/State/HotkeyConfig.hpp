#pragma once

#include <QMetaType>
#include <QObject>
#include <QString>

#include <cstdint>

namespace quillo::app {

// The dictation hotkey: one modifier key, kept as the virtual key code the settings file has
// always stored (58 = left Option, which is Alt here). Left and right keys of a pair are
// interchangeable when matching; that is the hotkey service's business, not this value's.
// The default is right Ctrl (62): no desktop binds Ctrl alone, nor Ctrl+Space (the hands-free
// lock), while Alt+Space opens the window menu or the launcher almost everywhere and Super
// alone opens the desktop's menu. A key the user stored stays theirs.
class HotkeyConfig {
    Q_GADGET
    Q_PROPERTY(int keyCode READ keyCodeValue CONSTANT)
    Q_PROPERTY(QString symbol READ symbol CONSTANT)
    Q_PROPERTY(QString label READ label CONSTANT)

public:
    static constexpr std::uint16_t defaultKeyCode = 62;

    constexpr HotkeyConfig() = default;
    constexpr explicit HotkeyConfig(std::uint16_t code) : keyCode(code) {}

    QString symbol() const;
    QString label() const;

    friend constexpr bool operator==(HotkeyConfig a, HotkeyConfig b) {
        return a.keyCode == b.keyCode;
    }

    std::uint16_t keyCode = defaultKeyCode;

private:
    int keyCodeValue() const { return keyCode; }
};

} // namespace quillo::app

Q_DECLARE_METATYPE(quillo::app::HotkeyConfig)
