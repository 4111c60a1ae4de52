import QtQuick

// One group of controls on a rounded card, 14 px inside its edge, full width.
Rectangle {
    id: card
    default property alias content: column.data
    property alias spacing: column.spacing

    SystemPalette { id: palette }

    implicitHeight: column.implicitHeight + 28
    radius: 10
    color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.04)
    border.width: 1
    border.color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.06)

    Column {
        id: column
        x: 14
        y: 14
        width: card.width - 28
        spacing: 8
    }
}
