import QtQuick
import QtQuick.Controls

// The onboarding's main button: white text on the accent colour, as wide as its place.
Button {
    id: button
    SystemPalette { id: palette }
    implicitHeight: 38
    font.pixelSize: 13
    font.weight: Font.Medium
    contentItem: Text {
        text: button.text
        font: button.font
        color: "white"
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
    background: Rectangle {
        radius: 8
        color: button.down ? Qt.darker(palette.highlight, 1.15) : palette.highlight
        opacity: button.enabled ? 1 : 0.5
    }
}
