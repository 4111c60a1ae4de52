import QtQuick

// Quillo's emblem: five bars, 2 px wide and 2 px apart, of heights 8, 14, 20, 14 and 8, centred.
Item {
    id: icon
    property color color: palette.highlight
    // Scales the bars with the frame the emblem is given (20 px high at scale 1).
    readonly property real unit: Math.min(width / 18, height / 20)
    implicitWidth: 18
    implicitHeight: 20

    SystemPalette { id: palette }

    Row {
        anchors.centerIn: parent
        spacing: 2 * icon.unit
        Repeater {
            model: [8, 14, 20, 14, 8]
            Rectangle {
                required property int modelData
                anchors.verticalCenter: parent.verticalCenter
                width: 2 * icon.unit
                height: modelData * icon.unit
                radius: icon.unit
                color: icon.color
            }
        }
    }
}
