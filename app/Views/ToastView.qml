// A toast: icon, message and, when the toast can be undone, a divider and "Undo", on a dark
// capsule with a soft shadow below it.
import QtQuick
import QtQuick.Window
import Quillo.Indicators

Window {
    id: root

    required property QtObject controller

    readonly property real margin: 12 // room for the shadow; the controller places the capsule
    readonly property color capsuleColor: Qt.rgba(0.1, 0.1, 0.1, 1.0)
    readonly property real maximumTextWidth: 520

    width: capsule.width + 2 * margin
    height: capsule.height + 2 * margin
    color: "transparent"
    title: "Quillo"

    // Shadow: black at 0.3, radius 8, 4 px down, drawn as widening capsules that thin out.
    Repeater {
        model: root.controller.translucent ? 8 : 0

        Rectangle {
            required property int index

            x: capsule.x - index
            y: capsule.y + 4 - index
            width: capsule.width + 2 * index
            height: capsule.height + 2 * index
            radius: height / 2
            color: Qt.rgba(0, 0, 0, 0.3 * 0.22 * (1 - index / 8))
        }
    }

    Rectangle {
        id: capsule

        objectName: "capsule"
        x: root.margin
        y: root.margin
        // Worked out here rather than read from the Row, whose layout lags a frame: the
        // controller places the window on this size as soon as the message is set.
        width: 14 + row.spacing + message.width
               + (root.controller.hasUndo ? 2 * row.spacing + 1 + undoButton.implicitWidth : 0)
               + 2 * 14
        height: Math.max(14, message.height) + 2 * 8
        radius: height / 2
        color: root.capsuleColor
        antialiasing: root.controller.translucent

        Row {
            id: row

            anchors.centerIn: parent
            spacing: 10

            // The status icon: a filled circle with a check (done) or an exclamation mark.
            Rectangle {
                id: icon

                anchors.verticalCenter: parent.verticalCenter
                width: 14
                height: 14
                radius: 7
                color: root.controller.kind === ToastWindowController.Error ? "#ff3b30"
                     : root.controller.kind === ToastWindowController.Notice ? Qt.hsva(0.11, 0.7, 0.95, 1)
                     : "#34c759"

                Item { // the check: a short and a long stroke
                    visible: root.controller.kind === ToastWindowController.Confirmation
                    anchors.fill: parent

                    Rectangle {
                        x: 3.1; y: 7.2; width: 4; height: 1.6; radius: 0.8
                        color: root.capsuleColor
                        rotation: 45
                        transformOrigin: Item.Left
                        antialiasing: true
                    }
                    Rectangle {
                        x: 5.6; y: 9.6; width: 6.4; height: 1.6; radius: 0.8
                        color: root.capsuleColor
                        rotation: -50
                        transformOrigin: Item.Left
                        antialiasing: true
                    }
                }
                Item { // the exclamation mark
                    visible: root.controller.kind !== ToastWindowController.Confirmation
                    anchors.fill: parent

                    Rectangle { x: 6.2; y: 3; width: 1.6; height: 5.5; radius: 0.8; color: root.capsuleColor }
                    Rectangle { x: 6.2; y: 9.6; width: 1.6; height: 1.6; radius: 0.8; color: root.capsuleColor }
                }
            }

            Text {
                id: message

                anchors.verticalCenter: parent.verticalCenter
                width: Math.min(implicitWidth, root.maximumTextWidth)
                text: root.controller.message
                textFormat: Text.PlainText
                color: "white"
                font.pixelSize: 12
                font.weight: Font.Medium
                wrapMode: Text.Wrap
                maximumLineCount: 3
                elide: Text.ElideRight
            }

            Rectangle {
                visible: root.controller.hasUndo
                anchors.verticalCenter: parent.verticalCenter
                width: 1
                height: 14
                color: Qt.rgba(1, 1, 1, 0.3)
            }

            Text {
                id: undoButton

                objectName: "undo"
                visible: root.controller.hasUndo
                anchors.verticalCenter: parent.verticalCenter
                text: "Undo"
                color: Qt.rgba(1, 1, 1, undoArea.pressed ? 1.0 : 0.8)
                font.pixelSize: 11
                font.weight: Font.Medium

                MouseArea {
                    id: undoArea

                    anchors.fill: parent
                    anchors.margins: -4
                    cursorShape: Qt.PointingHandCursor
                    onClicked: root.controller.undo()
                }
            }
        }
    }
}
