// The band at the top edge: black, square against the screen edge and rounded below, with a
// status wing on the left and a level wing on the right around a middle that shows the words
// recognised so far while recording.
import QtQuick
import QtQuick.Window
import Quillo.Indicators

Window {
    id: root

    required property QtObject controller

    readonly property real totalWidth: 284
    readonly property real totalHeight: 34
    readonly property real cornerRadius: 17
    readonly property real notchWidth: 180
    readonly property real wingWidth: 52
    readonly property real barWidth: 2.0
    readonly property real barSpacing: 2.5
    readonly property real maxBarHeight: 12
    readonly property color amberColor: Qt.hsva(0.1, 0.85, 1.0, 1.0)
    readonly property bool animated: !controller.reduceMotion
    // 0 before the entrance, 1 after: the band widens from the middle and the wings grow in.
    property real appearance: 1

    width: totalWidth
    height: totalHeight
    color: "transparent"
    title: "Quillo"

    // A spring of response 0.4 s and damping 0.75 overshoots by about 3 %: OutBack with a small
    // overshoot over the same time draws the same movement.
    NumberAnimation {
        id: entrance

        target: root
        property: "appearance"
        from: 0
        to: 1
        duration: 400
        easing.type: Easing.OutBack
        easing.overshoot: 0.6
    }

    Connections {
        target: root.controller

        function onAppearing() {
            entrance.stop();
            if (root.animated) {
                entrance.start();
            } else {
                root.appearance = 1;
            }
        }
    }

    Item {
        id: band

        objectName: "band"
        anchors.fill: parent
        opacity: Math.min(1, Math.max(0, root.appearance))
        transform: Scale {
            origin.x: band.width / 2
            origin.y: band.height / 2
            xScale: 0.65 + 0.35 * root.appearance
        }

        Rectangle {
            anchors.fill: parent
            radius: root.cornerRadius
            color: "black"
            antialiasing: root.controller.translucent
        }
        Rectangle { // squares the upper corners
            width: parent.width
            height: root.cornerRadius
            color: "black"
        }
    }

    Row {
        anchors.fill: parent

        Item {
            id: leftWing

            width: root.wingWidth
            height: root.totalHeight
            opacity: Math.min(1, Math.max(0, root.appearance))
            scale: 0.8 + 0.2 * root.appearance

            WingContent {
                shown: root.controller.leftWing === NotchWindowController.Dot

                Rectangle {
                    anchors.centerIn: parent
                    width: 5
                    height: 5
                    radius: 2.5
                    color: Qt.rgba(1, 1, 1, 0.4)
                }
            }

            WingContent {
                id: amberWing

                shown: root.controller.leftWing === NotchWindowController.AmberDot

                // The halo breathes between 0.7 and 1, a second each way.
                Item {
                    id: halo

                    anchors.centerIn: parent
                    width: 20
                    height: 20
                    opacity: 0.7

                    // A 12 px circle blurred by 4 px, drawn as rings that thin out.
                    Repeater {
                        model: [20, 16, 12, 8]

                        Rectangle {
                            required property real modelData

                            anchors.centerIn: parent
                            width: modelData
                            height: modelData
                            radius: modelData / 2
                            color: root.amberColor
                            opacity: 0.3 * 0.3
                        }
                    }

                    SequentialAnimation on opacity {
                        running: amberWing.shown && root.animated
                        loops: Animation.Infinite
                        NumberAnimation { from: 0.7; to: 1; duration: 1000; easing.type: Easing.InOutQuad }
                        NumberAnimation { from: 1; to: 0.7; duration: 1000; easing.type: Easing.InOutQuad }
                    }
                }

                Rectangle {
                    anchors.centerIn: parent
                    width: 6
                    height: 6
                    radius: 3
                    color: root.amberColor
                }
            }

            WingContent {
                shown: root.controller.leftWing === NotchWindowController.WorkingDots

                Row {
                    anchors.centerIn: parent
                    spacing: 4

                    Repeater {
                        model: 3

                        Rectangle {
                            width: 3
                            height: 3
                            radius: 1.5
                            color: Qt.rgba(1, 1, 1, 0.75)
                        }
                    }
                }
            }
        }

        // The middle holds the words recognised so far, newest kept in view.
        Item {
            width: root.notchWidth
            height: root.totalHeight

            Text {
                objectName: "previewText"
                anchors.centerIn: parent
                width: Math.min(implicitWidth, parent.width - 8)
                visible: text.length > 0
                text: root.controller.previewText
                textFormat: Text.PlainText
                maximumLineCount: 1
                elide: Text.ElideLeft
                font.pixelSize: 11
                color: Qt.rgba(1, 1, 1, 0.9)
            }
        }

        Item {
            id: rightWing

            width: root.wingWidth
            height: root.totalHeight
            opacity: Math.min(1, Math.max(0, root.appearance))
            scale: 0.8 + 0.2 * root.appearance

            WingContent {
                shown: root.controller.rightWing === NotchWindowController.Bars

                Row {
                    anchors.centerIn: parent
                    height: root.maxBarHeight
                    spacing: root.barSpacing

                    Repeater {
                        model: root.controller.barHeights.length

                        Rectangle {
                            required property int index

                            anchors.verticalCenter: parent.verticalCenter
                            width: root.barWidth
                            height: root.controller.barHeights[index] ?? 3
                            radius: 1
                            color: Qt.rgba(1, 1, 1, 0.9)

                            Behavior on height {
                                enabled: root.animated
                                NumberAnimation { duration: 50; easing.type: Easing.OutQuad }
                            }
                        }
                    }
                }
            }

            WingContent {
                id: spinnerWing

                shown: root.controller.rightWing === NotchWindowController.Spinner

                Asterisk {
                    anchors.centerIn: parent
                    size: 11
                    strokeWidth: 1.8
                    color: Qt.rgba(1, 1, 1, 0.9)
                    secondsPerTurn: 0.7
                    spinning: spinnerWing.shown && root.animated
                }
            }
        }
    }

    // One wing's content for one state: it fades in and out as the state changes.
    component WingContent: Item {
        property bool shown: false

        anchors.fill: parent
        opacity: shown ? 1 : 0
        visible: opacity > 0

        Behavior on opacity {
            enabled: root.animated
            NumberAnimation { duration: 120; easing.type: Easing.InOutQuad }
        }
    }
}
