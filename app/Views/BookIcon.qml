// An open book: two pages meeting at the spine, a few lines of text on each. Drawn rather than
// taken from an emoji font, which many Linux desktops do not install.
import QtQuick

Item {
    id: root

    property real size: 28
    property color color: "black"

    implicitWidth: size
    implicitHeight: size * 0.8

    Repeater {
        model: 2

        Rectangle {
            required property int index
            readonly property bool leftPage: index === 0

            x: leftPage ? 0 : root.width / 2
            width: root.width / 2
            height: root.height
            radius: root.size * 0.08
            color: "transparent"
            border.width: Math.max(1, root.size * 0.06)
            border.color: root.color

            Column {
                anchors.centerIn: parent
                spacing: root.size * 0.1
                Repeater {
                    model: 3
                    Rectangle {
                        width: root.width * 0.26
                        height: Math.max(1, root.size * 0.05)
                        radius: height / 2
                        color: root.color
                    }
                }
            }
        }
    }
}
