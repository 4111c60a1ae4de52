import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// First run: one screen per phase of the model download (welcome, downloading, preparing for
// this machine, ready, error), driven by the download service's state.
Item {
    id: view
    required property QtObject controller
    required property QtObject appState
    required property QtObject downloadService

    readonly property string phase: downloadService.state
    property bool showCheckmark: false

    SystemPalette { id: palette }
    readonly property color primary: palette.windowText
    readonly property color secondary: Qt.rgba(primary.r, primary.g, primary.b, 0.62)
    readonly property color tertiary: Qt.rgba(primary.r, primary.g, primary.b, 0.45)

    function gigabytes(bytes) {
        return (bytes / 1e9).toFixed(1) + " GB"
    }
    // A size in the unit that shows it best: "3.5 MB", "2.5 GB".
    function size(bytes) {
        return bytes >= 1e9 ? gigabytes(bytes) : (bytes / 1e6).toFixed(1) + " MB"
    }
    // Asked once the welcome shows, so the card can say what the download weighs.
    Component.onCompleted: downloadService.lookUpSize()
    function speedText(rate) {
        if (rate <= 0)
            return "Measuring speed…"
        return rate >= 1e6 ? (rate / 1e6).toFixed(1) + " MB/s" : (rate / 1e3).toFixed(0) + " kB/s"
    }
    function timeLeftText(seconds) {
        if (seconds < 0)
            return ""
        if (seconds < 60)
            return "less than a minute left"
        if (seconds < 3600)
            return "about " + Math.round(seconds / 60) + " min left"
        return "about " + (seconds / 3600).toFixed(1) + " h left"
    }
    function capitalised(text) {
        return text.split(" ").map(w => w.charAt(0).toUpperCase() + w.slice(1)).join(" ")
    }

    component Title: Label {
        Layout.alignment: Qt.AlignHCenter
        Layout.topMargin: 12
        font.pixelSize: 18
        font.weight: Font.DemiBold
        color: view.primary
    }
    component Explanation: Label {
        Layout.fillWidth: true
        Layout.leftMargin: 40
        Layout.rightMargin: 40
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
        font.pixelSize: 11
        color: view.secondary
    }
    component ValueLine: Column {
        property string bold
        property string detail
        spacing: 2
        Label {
            text: parent.bold
            font.pixelSize: 11
            font.weight: Font.DemiBold
            color: view.primary
        }
        Label {
            text: parent.detail
            font.pixelSize: 11
            color: view.secondary
        }
    }

    StackLayout {
        id: screens
        anchors.fill: parent
        anchors.topMargin: 36
        anchors.bottomMargin: 24
        currentIndex: ["idle", "downloading", "compiling", "ready", "error"].indexOf(view.phase)

        // Welcome
        ColumnLayout {
            objectName: "welcomeScreen"
            spacing: 0
            AppIcon { Layout.alignment: Qt.AlignHCenter }
            Title { text: "Welcome to Quillo" }
            Explanation {
                Layout.topMargin: 8
                text: "Quillo transcribes entirely on your computer — no audio leaves your device. Download the speech model to get started."
            }
            SettingsCard {
                Layout.fillWidth: true
                Layout.leftMargin: 20
                Layout.rightMargin: 20
                Layout.topMargin: 20
                RowLayout {
                    width: parent.width
                    spacing: 10
                    WaveformIcon { Layout.preferredWidth: 24; Layout.preferredHeight: 24 }
                    Column {
                        Layout.fillWidth: true
                        spacing: 2
                        Label { text: "Speech Recognition Model"; font.pixelSize: 12; font.weight: Font.Medium; color: view.primary }
                        Label {
                            objectName: "downloadSize"
                            // Offline, the hub cannot say: the size then shows once the download starts.
                            text: (view.downloadService.totalBytes > 0 ? view.size(view.downloadService.totalBytes)
                                   : view.downloadService.sizeLookUpRunning ? "Checking size…"
                                                                             : "Size unknown until the download starts")
                                  + " · One-time setup"
                            font.pixelSize: 10
                            color: view.secondary
                        }
                    }
                }
                Label {
                    objectName: "freeSpace"
                    readonly property bool enough: view.controller.freeSpaceBytes >= view.downloadService.requiredFreeSpace
                    width: parent.width
                    wrapMode: Text.WordWrap
                    font.pixelSize: 10
                    color: enough ? view.tertiary : "#d9822b"
                    text: (enough ? "" : "Not enough space: ") +
                          (view.downloadService.requiredFreeSpace > 0
                           ? "needs " + view.size(view.downloadService.requiredFreeSpace) + " free · " : "") +
                          view.size(view.controller.freeSpaceBytes) + " available"
                }
            }
            Item { Layout.fillHeight: true }
            PrimaryButton {
                objectName: "downloadButton"
                Layout.fillWidth: true
                Layout.leftMargin: 20
                Layout.rightMargin: 20
                text: "Download Model"
                onClicked: view.downloadService.startDownload()
            }
            Button {
                objectName: "cloudButton"
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 8
                flat: true
                font.pixelSize: 11
                text: "Continue with Cloud Transcription"
                onClicked: view.controller.continueWithCloud()
            }
        }

        // Downloading
        ColumnLayout {
            objectName: "progressScreen"
            spacing: 0
            AppIcon { Layout.alignment: Qt.AlignHCenter }
            Title { text: "Downloading…" }
            Column {
                Layout.fillWidth: true
                Layout.leftMargin: 20
                Layout.rightMargin: 20
                Layout.topMargin: 16
                spacing: 6
                Rectangle {
                    id: track
                    width: parent.width
                    height: 6
                    radius: 3
                    color: Qt.rgba(view.primary.r, view.primary.g, view.primary.b, 0.08)
                    Rectangle {
                        height: parent.height
                        radius: 3
                        color: palette.highlight
                        width: track.width * Math.max(0, view.downloadService.progress)
                        Behavior on width { NumberAnimation { duration: 500 } }
                    }
                }
                Label {
                    objectName: "progressText"
                    font.pixelSize: 11
                    color: view.secondary
                    text: view.size(view.downloadService.downloadedBytes) + " / " +
                          view.size(view.downloadService.totalBytes) + " · " +
                          Math.floor(view.downloadService.progress * 100) + "%"
                }
                Label {
                    objectName: "speedText"
                    font.pixelSize: 11
                    color: view.tertiary
                    text: [view.speedText(view.controller.downloadRate),
                           view.timeLeftText(view.controller.secondsLeft)].filter(t => t).join(" · ")
                }
            }
            SettingsCard {
                Layout.fillWidth: true
                Layout.leftMargin: 20
                Layout.rightMargin: 20
                Layout.topMargin: 20
                spacing: 10
                ValueLine { bold: "Private."; detail: "Audio never leaves your computer." }
                ValueLine { bold: "Offline."; detail: "No internet required after setup." }
                ValueLine { bold: "Fast."; detail: "Transcribes faster than real-time." }
            }
            Item { Layout.fillHeight: true }
            Button {
                objectName: "cancelButton"
                Layout.alignment: Qt.AlignHCenter
                flat: true
                font.pixelSize: 11
                text: "Cancel"
                onClicked: view.downloadService.cancelDownload()
            }
        }

        // Preparing the model for this machine
        ColumnLayout {
            objectName: "optimisingScreen"
            spacing: 0
            AppIcon { Layout.alignment: Qt.AlignHCenter }
            Title { text: "Optimizing for your computer…" }
            BusyIndicator {
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 16
                Layout.preferredWidth: 32
                Layout.preferredHeight: 32
                running: view.phase === "compiling"
            }
            Explanation {
                Layout.topMargin: 12
                font.pixelSize: 11
                text: "Preparing the model for your hardware.\nThis takes about a minute."
            }
            Item { Layout.fillHeight: true }
        }

        // Ready
        ColumnLayout {
            objectName: "readyScreen"
            spacing: 0
            onVisibleChanged: if (visible) view.showCheckmark = true
            Rectangle {
                Layout.alignment: Qt.AlignHCenter
                width: 64
                height: 64
                radius: 32
                color: Qt.rgba(palette.highlight.r, palette.highlight.g, palette.highlight.b, 0.12)
                scale: view.showCheckmark ? 1 : 0.3
                opacity: view.showCheckmark ? 1 : 0
                Behavior on scale { NumberAnimation { duration: 350; easing.type: Easing.OutBack } }
                Behavior on opacity { NumberAnimation { duration: 200 } }
                Label {
                    anchors.centerIn: parent
                    text: "✓"
                    font.pixelSize: 28
                    font.weight: Font.DemiBold
                    color: palette.highlight
                }
            }
            Title { text: "Quillo is ready" }
            Explanation {
                objectName: "readyText"
                Layout.topMargin: 6
                text: "Hold " + view.capitalised(view.controller.hotkeyKeyName) + " to start dictating anywhere"
            }
            Item { Layout.fillHeight: true }
            PrimaryButton {
                objectName: "getStartedButton"
                Layout.fillWidth: true
                Layout.leftMargin: 20
                Layout.rightMargin: 20
                Layout.topMargin: 24
                text: "Get Started"
                onClicked: view.controller.finishOnboarding()
            }
        }

        // Error
        ColumnLayout {
            objectName: "errorScreen"
            spacing: 0
            readonly property bool noSpace: view.downloadService.errorMessage === "not_enough_space"
            Label {
                Layout.alignment: Qt.AlignHCenter
                text: "⚠"
                font.pixelSize: 36
                color: "#e8891c"
            }
            Title {
                objectName: "errorTitle"
                text: parent.noSpace ? "Not enough storage" : "Download interrupted"
            }
            Explanation {
                Layout.topMargin: 8
                text: parent.noSpace
                      ? "Quillo needs " + view.size(view.downloadService.requiredFreeSpace) +
                        " of free space.\nFree up some space and try again."
                      : "Check your internet connection\nand try again."
            }
            Item { Layout.fillHeight: true }
            PrimaryButton {
                objectName: "retryButton"
                Layout.fillWidth: true
                Layout.leftMargin: 20
                Layout.rightMargin: 20
                text: "Try Again"
                onClicked: view.downloadService.startDownload()
            }
            Button {
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 8
                flat: true
                font.pixelSize: 11
                text: "Continue with Cloud Transcription"
                onClicked: view.controller.continueWithCloud()
            }
        }
    }
}
