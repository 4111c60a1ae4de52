// The floating capsule: level bars while recording, followed by the words recognised so far
// when there are any, an amber pulsing dot when locked, a spinning asterisk while the recording
// is transcribed or formatted. Sizes are in logical
// pixels, so the capsule scales with the screen's device pixel ratio.
import QtQuick
import QtQuick.Window

Window {
    id: root

    required property QtObject controller

    readonly property real barWidth: 2.0
    readonly property real barSpacing: 2.5
    readonly property real maxBarHeight: 16.0
    readonly property real itemSpacing: 8
    readonly property real horizontalPadding: 16
    readonly property real verticalPadding: 10
    readonly property real minimumWidth: 90
    // The newest words are kept in view: older ones give way at the left.
    readonly property real maxPreviewWidth: 360
    readonly property color capsuleColor: Qt.rgba(0.1, 0.1, 0.1, 1.0)
    readonly property color amberColor: Qt.hsva(0.11, 0.7, 0.95, 1.0)
    readonly property bool animated: !controller.reduceMotion
    // The row's width, worked out here rather than read from the Row, whose layout lags a frame:
    // the controller centres the window on this width as soon as the state changes.
    readonly property int barCount: controller.barHeights.length
    readonly property real rowWidth: (controller.showsLockedDot ? 5 + itemSpacing : 0)
        + barCount * barWidth + Math.max(0, barCount - 1) * barSpacing
        + (controller.showsSpinner ? itemSpacing + 12 : 0)
        + (preview.visible ? itemSpacing + preview.width : 0)

    width: capsule.width
    height: capsule.height
    color: "transparent"
    title: "Quillo"

    Rectangle {
        id: capsule

        width: Math.max(root.minimumWidth, root.rowWidth + 2 * root.horizontalPadding)
        height: root.maxBarHeight + 2 * root.verticalPadding
        radius: height / 2
        color: root.capsuleColor
        antialiasing: root.controller.translucent

        Row {
            id: row

            anchors.centerIn: parent
            spacing: root.itemSpacing

            // The locked dot: pulses between 0.5 and 0.9 opacity, 1.5 s each way.
            Rectangle {
                id: lockedDot

                visible: root.controller.showsLockedDot
                anchors.verticalCenter: parent.verticalCenter
                width: 5
                height: 5
                radius: 2.5
                color: root.amberColor
                opacity: 0.5

                SequentialAnimation on opacity {
                    running: lockedDot.visible && root.animated
                    loops: Animation.Infinite
                    alwaysRunToEnd: false
                    NumberAnimation { from: 0.5; to: 0.9; duration: 1500; easing.type: Easing.InOutQuad }
                    NumberAnimation { from: 0.9; to: 0.5; duration: 1500; easing.type: Easing.InOutQuad }
                }
            }

            Item {
                id: bars

                objectName: "bars"
                anchors.verticalCenter: parent.verticalCenter
                width: barRow.implicitWidth
                height: root.maxBarHeight

                Row {
                    id: barRow

                    anchors.verticalCenter: parent.verticalCenter
                    spacing: root.barSpacing

                    Repeater {
                        model: root.barCount

                        Rectangle {
                            required property int index

                            anchors.verticalCenter: parent.verticalCenter
                            width: root.barWidth
                            height: root.controller.barHeights[index] ?? 3
                            radius: 1
                            color: Qt.rgba(1, 1, 1, 0.85)

                            Behavior on height {
                                enabled: root.animated
                                NumberAnimation { duration: 80; easing.type: Easing.OutQuad }
                            }
                        }
                    }
                }
            }

            // Words replace words as they are recognised, without movement.
            Text {
                id: preview

                objectName: "previewText"
                visible: text.length > 0
                anchors.verticalCenter: parent.verticalCenter
                width: Math.min(implicitWidth, root.maxPreviewWidth)
                text: root.controller.previewText
                textFormat: Text.PlainText
                maximumLineCount: 1
                elide: Text.ElideLeft
                font.pixelSize: 13
                color: Qt.rgba(1, 1, 1, 0.9)
            }

            Asterisk {
                visible: root.controller.showsSpinner
                anchors.verticalCenter: parent.verticalCenter
                size: 12
                strokeWidth: 1.6
                color: Qt.rgba(1, 1, 1, 0.7)
                secondsPerTurn: 1.0
                spinning: visible && root.animated
            }
        }

        // Dragging the capsule moves it until the next show puts it back in its place.
        MouseArea {
            property point pressedAt

            anchors.fill: parent
            onPressed: mouse => pressedAt = Qt.point(mouse.x, mouse.y)
            onPositionChanged: mouse => {
                root.x += mouse.x - pressedAt.x;
                root.y += mouse.y - pressedAt.y;
            }
        }
    }
}
