// A six-spoke asterisk drawn from three bars, turning once every `secondsPerTurn` while
// `spinning`. Drawn rather than taken from a font, so every desktop shows the same shape.
import QtQuick

Item {
    id: root

    property real size: 12
    property real strokeWidth: 1.6
    property color color: "white"
    property real secondsPerTurn: 1.0
    property bool spinning: false

    implicitWidth: size
    implicitHeight: size

    Repeater {
        model: 3

        Rectangle {
            required property int index

            anchors.centerIn: parent
            width: root.strokeWidth
            height: root.size * 0.85
            radius: width / 2
            color: root.color
            rotation: index * 60
            antialiasing: true
        }
    }

    RotationAnimation on rotation {
        running: root.spinning
        loops: Animation.Infinite
        from: 0
        to: 360
        duration: root.secondsPerTurn * 1000
        onRunningChanged: if (!running) root.rotation = 0
    }
}
