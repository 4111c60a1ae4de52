import QtQuick

// The application's icon as the windows show it: the emblem in white on the accent colour.
Rectangle {
    SystemPalette { id: palette }
    width: 64
    height: 64
    radius: width * 0.22
    color: palette.highlight
    WaveformIcon {
        anchors.centerIn: parent
        width: parent.width * 0.5
        height: parent.height * 0.5
        color: "white"
    }
}
