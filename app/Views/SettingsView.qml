import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The settings once onboarding is over: the model, the dictation switches, the hotkey with its
// recorder, launch at login, microphone and key access, the cloud endpoint, and a second tab with
// the personal vocabulary.
Item {
    id: view
    required property QtObject controller
    required property QtObject appState
    required property QtObject downloadService

    property string selectedTab: "Settings"

    SystemPalette { id: palette }
    readonly property color primary: palette.windowText
    readonly property color secondary: Qt.rgba(primary.r, primary.g, primary.b, 0.62)
    readonly property color tertiary: Qt.rgba(primary.r, primary.g, primary.b, 0.45)
    readonly property color warning: "#e8891c"
    readonly property color good: "#34a853"

    // The hotkey as Linux keyboards label it: "Alt" of "right alt".
    readonly property string keyFamily: capitalised(controller.hotkeyKeyName.replace(/^(left|right) /, ""))

    // A size in the unit that shows it best: "3.5 MB", "2.5 GB".
    function size(bytes) {
        return bytes >= 1e9 ? (bytes / 1e9).toFixed(1) + " GB" : (bytes / 1e6).toFixed(1) + " MB"
    }
    function capitalised(text) {
        return text.split(" ").map(w => w.charAt(0).toUpperCase() + w.slice(1)).join(" ")
    }

    component CardTitle: Label {
        font.pixelSize: 12
        font.weight: Font.Medium
        color: view.primary
    }
    component Note: Label {
        width: parent ? parent.width : implicitWidth
        wrapMode: Text.WordWrap
        font.pixelSize: 10
        color: view.tertiary
    }
    component SmallButton: Button {
        id: small
        property color fill: palette.highlight
        property color textColor: "white"
        font.pixelSize: 10
        font.weight: Font.Medium
        leftPadding: 10
        rightPadding: 10
        topPadding: 4
        bottomPadding: 4
        contentItem: Text {
            text: small.text
            font: small.font
            color: small.textColor
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
        background: Rectangle {
            radius: 4
            color: small.fill
            opacity: small.enabled ? (small.down ? 0.8 : 1) : 0.5
        }
    }
    // A card with a title, a switch and the line that says what the switch does now.
    component SwitchCard: SettingsCard {
        id: switchCard
        property alias title: cardTitle.text
        property alias checked: toggle.checked
        property string onText
        property string offText
        signal toggled(bool on)
        width: parent ? parent.width : 0
        RowLayout {
            width: parent.width
            CardTitle { id: cardTitle; Layout.fillWidth: true }
            Switch {
                id: toggle
                objectName: switchCard.objectName + "Switch"
                onToggled: switchCard.toggled(checked)
            }
        }
        Note { text: toggle.checked ? switchCard.onText : switchCard.offText }
    }
    component PermissionRow: RowLayout {
        property string name
        property string description
        property bool granted
        width: parent ? parent.width : 0
        spacing: 8
        Label {
            Layout.alignment: Qt.AlignTop
            text: parent.granted ? "✔" : "!"
            font.pixelSize: 13
            font.bold: true
            color: parent.granted ? view.good : view.warning
        }
        Column {
            Layout.fillWidth: true
            spacing: 1
            Label { text: parent.parent.name; font.pixelSize: 12; font.weight: Font.Medium; color: view.primary }
            Label {
                width: parent.width
                text: parent.parent.description
                wrapMode: Text.WordWrap
                font.pixelSize: 10
                color: view.tertiary
            }
        }
    }
    component KeyCap: Rectangle {
        property string symbol
        property bool active: false
        implicitWidth: Math.max(30, keyText.implicitWidth + 12)
        implicitHeight: 26
        radius: 5
        gradient: Gradient {
            GradientStop { position: 0; color: Qt.rgba(0.95, 0.95, 0.95, 1) }
            GradientStop { position: 1; color: Qt.rgba(0.85, 0.85, 0.85, 1) }
        }
        border.width: active ? 2 : 0.5
        border.color: active ? palette.highlight : Qt.rgba(0, 0, 0, 0.15)
        Text {
            id: keyText
            anchors.centerIn: parent
            text: parent.symbol
            font.pixelSize: 13
            font.weight: Font.DemiBold
            color: "black"
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // Title area
        Column {
            Layout.fillWidth: true
            Layout.topMargin: 16
            Layout.bottomMargin: 12
            spacing: 4
            AppIcon { width: 44; height: 44; anchors.horizontalCenter: parent.horizontalCenter }
            Label {
                anchors.horizontalCenter: parent.horizontalCenter
                text: "Quillo"
                font.pixelSize: 18
                font.weight: Font.DemiBold
                color: view.primary
            }
            Label {
                anchors.horizontalCenter: parent.horizontalCenter
                text: "Voice to text, instantly"
                font.pixelSize: 11
                color: view.secondary
            }
        }

        // Tabs
        Rectangle {
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            implicitHeight: tabs.implicitHeight + 6
            radius: 8
            color: Qt.rgba(view.primary.r, view.primary.g, view.primary.b, 0.04)
            Row {
                id: tabs
                x: 3
                y: 3
                width: parent.width - 6
                Repeater {
                    model: ["Settings", "Vocabulary"]
                    delegate: Rectangle {
                        required property string modelData
                        objectName: "tab" + modelData
                        width: tabs.width / 2
                        height: tabLabel.implicitHeight + 12
                        radius: 6
                        color: view.selectedTab === modelData
                               ? Qt.rgba(view.primary.r, view.primary.g, view.primary.b, 0.08) : "transparent"
                        Label {
                            id: tabLabel
                            anchors.centerIn: parent
                            text: parent.modelData
                            font.pixelSize: 11
                            font.weight: Font.Medium
                            color: view.selectedTab === parent.modelData ? view.primary : view.secondary
                        }
                        MouseArea {
                            anchors.fill: parent
                            onClicked: view.selectedTab = parent.modelData
                        }
                    }
                }
            }
        }

        StackLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.topMargin: 12
            currentIndex: view.selectedTab === "Settings" ? 0 : 1

            ScrollView {
                id: scroller
                objectName: "settingsScroll"
                clip: true
                contentWidth: availableWidth

                Column {
                    id: cards
                    x: 20
                    width: scroller.availableWidth - 40
                    spacing: 14
                    bottomPadding: 20

                    // Speech model
                    SettingsCard {
                        id: modelCard
                        objectName: "modelCard"
                        width: parent.width
                        readonly property string phase: view.downloadService.state
                        RowLayout {
                            width: parent.width
                            spacing: 10
                            WaveformIcon { Layout.preferredWidth: 20; Layout.preferredHeight: 20 }
                            Column {
                                Layout.fillWidth: true
                                spacing: 2
                                CardTitle { text: "Speech Model" }
                                Row {
                                    spacing: 4
                                    Rectangle {
                                        anchors.verticalCenter: parent.verticalCenter
                                        width: 6
                                        height: 6
                                        radius: 3
                                        color: view.controller.modelInstalled ? view.good : view.warning
                                    }
                                    Label {
                                        objectName: "modelStatus"
                                        font.pixelSize: 10
                                        color: view.secondary
                                        text: {
                                            const phase = view.downloadService.state
                                            if (phase === "downloading")
                                                return "Downloading · " + Math.floor(view.downloadService.progress * 100) + "%"
                                            if (phase === "compiling")
                                                return "Preparing for this computer…"
                                            if (phase === "error")
                                                return view.downloadService.errorMessage === "not_enough_space"
                                                       ? "Not enough storage (" + view.size(view.downloadService.requiredFreeSpace) + " needed)"
                                                       : "Download interrupted"
                                            return view.controller.modelInstalled
                                                   ? "Installed · " + (view.controller.modelSizeBytes / 1e9).toFixed(1) + " GB"
                                                     + (view.controller.modelPrecision ? " · " + view.controller.modelPrecision : "")
                                                   : "Not installed"
                                        }
                                    }
                                }
                            }
                            SmallButton {
                                objectName: "deleteModelButton"
                                visible: view.controller.modelInstalled && modelCard.phase !== "downloading"
                                         && modelCard.phase !== "compiling"
                                text: "Delete…"
                                fill: Qt.rgba(0.9, 0.2, 0.2, 0.1)
                                textColor: Qt.rgba(0.85, 0.15, 0.15, 0.9)
                                onClicked: deleteConfirm.open()
                            }
                            SmallButton {
                                objectName: "downloadModelButton"
                                visible: !view.controller.modelInstalled && modelCard.phase !== "downloading"
                                         && modelCard.phase !== "compiling"
                                text: "Download"
                                onClicked: view.downloadService.startDownload()
                            }
                            SmallButton {
                                objectName: "cancelModelDownloadButton"
                                visible: modelCard.phase === "downloading"
                                text: "Cancel"
                                fill: Qt.rgba(view.primary.r, view.primary.g, view.primary.b, 0.08)
                                textColor: view.primary
                                onClicked: view.downloadService.cancelDownload()
                            }
                        }
                        Note { text: view.controller.modelName + " · on-device speech recognition" }
                    }

                    // The microphone dictations record from; the list follows what is plugged in.
                    SettingsCard {
                        objectName: "microphoneCard"
                        width: parent.width
                        CardTitle { text: "Microphone" }
                        // Full width: device descriptions are long ("Family 17h/19h HD Audio Controller Analog Stereo").
                        ComboBox {
                            objectName: "microphoneChoice"
                            width: parent.width
                            textRole: "label"
                            valueRole: "name"
                            model: view.controller.microphoneChoices
                            currentIndex: model.findIndex(choice => choice.name === view.appState.microphone)
                            onActivated: view.appState.microphone = currentValue
                        }
                        Note {
                            objectName: "microphoneNotice"
                            text: view.appState.microphoneNotice !== "" ? view.appState.microphoneNotice
                                  : view.appState.microphone === "" ? "Dictations record from the system's default microphone."
                                  : "Dictations record from this microphone while it is connected, and from the default one while it is not."
                            color: view.appState.microphoneNotice !== "" ? view.warning : view.tertiary
                        }
                    }

                    SwitchCard {
                        objectName: "mute"
                        title: "Mute While Recording"
                        checked: view.appState.muteSystemAudio
                        onText: "System audio silenced during recording."
                        offText: "System audio plays normally."
                        onToggled: on => view.appState.muteSystemAudio = on
                    }

                    SwitchCard {
                        objectName: "formatting"
                        title: "AI Formatting"
                        checked: view.appState.enableFormatting
                        onText: "Cleans up transcription with AI. Each transcript is sent to " +
                                view.controller.proxyBaseUrl + "."
                        offText: "Raw transcription output. Nothing is sent for formatting."
                        onToggled: on => view.appState.enableFormatting = on
                    }

                    SwitchCard {
                        objectName: "livePreview"
                        title: "Words as You Speak"
                        checked: view.appState.livePreview
                        onText: "The indicator shows the words recognised so far while you " +
                                "dictate on this device. Only the finished text is typed."
                        offText: "The indicator shows only the level while you dictate."
                        onToggled: on => view.appState.livePreview = on
                    }

                    SwitchCard {
                        objectName: "voiceCommands"
                        title: "Voice Commands"
                        checked: view.appState.voiceCommands
                        onText: "Say \"comma\", \"period\", \"question mark\", \"new line\", " +
                                "\"new paragraph\", \"open quote\" or \"scratch that\" (English)."
                        offText: "Every word is typed as spoken."
                        onToggled: on => view.appState.voiceCommands = on
                    }

                    SettingsCard {
                        objectName: "unloadModel"
                        width: parent.width
                        RowLayout {
                            width: parent.width
                            CardTitle { text: "Free Memory When Idle"; Layout.fillWidth: true }
                            ComboBox {
                                id: unloadAfter
                                objectName: "unloadModelAfter"
                                // as wide as its longest choice, so "After 15 minutes" is never cut
                                implicitContentWidthPolicy: ComboBox.WidestText
                                textRole: "text"
                                valueRole: "value"
                                // A count set outside Settings is shown as it is.
                                property var choices: {
                                    const listed = [
                                        { value: 0, text: "Never" },
                                        { value: 5, text: "After 5 minutes" },
                                        { value: 15, text: "After 15 minutes" },
                                        { value: 60, text: "After 60 minutes" }
                                    ]
                                    const stored = view.appState.unloadModelAfterMinutes
                                    if (!listed.some(choice => choice.value === stored))
                                        listed.push({ value: stored, text: "After " + stored + " minutes" })
                                    return listed
                                }
                                model: choices
                                currentIndex: choices.findIndex(
                                    choice => choice.value === view.appState.unloadModelAfterMinutes)
                                onActivated: view.appState.unloadModelAfterMinutes = currentValue
                            }
                        }
                        Note {
                            text: view.appState.unloadModelAfterMinutes === 0
                                  ? "The speech model stays in memory while Quillo runs."
                                  : "The speech model leaves memory when you have not dictated for a while; the next dictation loads it again while you speak."
                        }
                    }

                    SwitchCard {
                        objectName: "keepHistory"
                        title: "Keep History Between Launches"
                        checked: view.appState.keepHistory
                        onText: "The last 20 transcripts are saved on this computer for the tray's History."
                        offText: "The tray's History is forgotten when Quillo quits."
                        onToggled: on => view.appState.keepHistory = on
                    }

                    SwitchCard {
                        objectName: "topEdge"
                        title: "Top Edge Indicator"
                        checked: view.appState.useNotchMode
                        onText: "Recording indicator hangs from the top edge of the screen."
                        offText: "Recording indicator floats at top of screen."
                        onToggled: on => view.appState.useNotchMode = on
                    }

                    // Shortcut, with the key recorder
                    SettingsCard {
                        objectName: "shortcutCard"
                        width: parent.width
                        spacing: 10
                        readonly property bool capturing: view.appState.isCapturingHotkey
                        onCapturingChanged: if (capturing) recorder.forceActiveFocus()

                        Item {
                            id: recorder
                            objectName: "hotkeyRecorder"
                            width: 0
                            height: 0
                            Keys.onPressed: event => {
                                if (!view.appState.isCapturingHotkey)
                                    return
                                if (event.key === Qt.Key_Escape) {
                                    view.controller.cancelHotkeyCapture()
                                    event.accepted = true
                                } else if (view.controller.captureHotkey(event.nativeScanCode)) {
                                    event.accepted = true
                                }
                            }
                        }
                        CardTitle { text: "Shortcut" }
                        Row {
                            spacing: 8
                            Label { anchors.verticalCenter: parent.verticalCenter; text: "Hold"; font.pixelSize: 12; color: view.primary }
                            Column {
                                spacing: 1
                                KeyCap {
                                    objectName: "hotkeyKeyCap"
                                    anchors.horizontalCenter: parent.horizontalCenter
                                    symbol: view.appState.isCapturingHotkey ? "?" : view.keyFamily
                                    active: view.appState.isCapturingHotkey
                                    MouseArea {
                                        anchors.fill: parent
                                        cursorShape: Qt.PointingHandCursor
                                        onClicked: view.controller.startHotkeyCapture()
                                    }
                                }
                                Label {
                                    anchors.horizontalCenter: parent.horizontalCenter
                                    text: view.appState.isCapturingHotkey ? "press key" : view.controller.hotkeyKeyName
                                    font.pixelSize: 8
                                    color: view.appState.isCapturingHotkey ? palette.highlight : view.secondary
                                }
                            }
                            Label { anchors.verticalCenter: parent.verticalCenter; text: "to record"; font.pixelSize: 12; color: view.primary }
                        }
                        Row {
                            spacing: 6
                            Label { anchors.verticalCenter: parent.verticalCenter; text: "+"; font.pixelSize: 11; color: view.secondary }
                            KeyCap { symbol: "space"; implicitHeight: 18 }
                            Label { anchors.verticalCenter: parent.verticalCenter; text: "for hands-free"; font.pixelSize: 11; color: view.primary }
                            Label {
                                anchors.verticalCenter: parent.verticalCenter
                                text: "(" + view.keyFamily + " to stop)"
                                font.pixelSize: 11
                                color: view.tertiary
                            }
                        }
                        Note {
                            visible: [54, 55, 56, 58, 59, 60, 61, 62].indexOf(view.controller.hotkeyCode) >= 0
                            text: "Either left or right " + view.keyFamily + " key works"
                        }
                        Note {
                            visible: view.appState.isCapturingHotkey
                            text: "Press Alt, Ctrl, Shift or Super (left or right). Escape cancels."
                        }
                    }

                    SwitchCard {
                        objectName: "launchAtLogin"
                        title: "Launch at Login"
                        checked: view.controller.launchAtLogin
                        onText: "Start Quillo automatically when you log in."
                        offText: view.controller.launchAtLoginError !== "" ? view.controller.launchAtLoginError
                                 : "Start Quillo automatically when you log in."
                        onToggled: on => view.controller.setLaunchAtLogin(on)
                    }

                    // Permissions, Linux-shaped: a usable microphone and access to the keys.
                    SettingsCard {
                        objectName: "permissionsCard"
                        width: parent.width
                        spacing: 8
                        CardTitle { text: "Permissions" }
                        PermissionRow {
                            objectName: "microphoneRow"
                            name: "Microphone"
                            granted: view.controller.microphoneStatus === "available"
                            description: {
                                const status = view.controller.microphoneStatus
                                if (status === "available")
                                    return "Voice recording from " + view.controller.microphoneName
                                if (status === "muted")
                                    return view.controller.microphoneName + " is muted. Unmute it in your sound settings."
                                if (status === "none")
                                    return "No microphone found. Connect one or choose an input in your sound settings."
                                if (status === "noSoundServer")
                                    return "No sound server answers (PulseAudio or PipeWire)."
                                return "Checking…"
                            }
                        }
                        Rectangle {
                            objectName: "microphoneLevel"
                            visible: view.controller.microphoneStatus === "available"
                            x: 21
                            width: parent.width - 21
                            height: 4
                            radius: 2
                            color: Qt.rgba(view.primary.r, view.primary.g, view.primary.b, 0.08)
                            Rectangle {
                                height: parent.height
                                radius: 2
                                color: view.good
                                width: parent.width * Math.min(1, Math.sqrt(view.controller.microphoneLevel))
                                Behavior on width { NumberAnimation { duration: 90 } }
                            }
                        }
                        PermissionRow {
                            objectName: "keyAccessRow"
                            name: "Key Access"
                            granted: view.controller.keyAccessGranted
                            description: !view.controller.keyAccessUsesEvdev
                                         ? "Global hotkey detection (X11: available to every application)"
                                         : view.controller.keyAccessGranted
                                           ? "Global hotkey detection through the keyboard devices"
                                           : "Quillo cannot read the keyboard devices."
                        }
                        Text {
                            objectName: "keyAccessAdvice"
                            visible: text !== ""
                            width: parent.width
                            wrapMode: Text.Wrap
                            font.pixelSize: 11
                            color: view.secondary
                            text: view.controller.keyAccessAdvice
                        }
                        TextField {
                            visible: view.controller.keyAccessFixCommand !== ""
                            width: parent.width
                            readOnly: true
                            selectByMouse: true
                            font.family: "monospace"
                            font.pixelSize: 11
                            text: view.controller.keyAccessFixCommand
                        }
                    }

                    // Cloud transcription and formatting endpoint
                    SettingsCard {
                        objectName: "cloudCard"
                        width: parent.width
                        spacing: 6
                        CardTitle { text: "Cloud Endpoint" }
                        Note { text: "Used for AI formatting, and for transcription while the on-device model is not installed. Any OpenAI-compatible server." }
                        RowLayout {
                            width: parent.width
                            TextField {
                                id: baseUrl
                                objectName: "proxyBaseUrlField"
                                Layout.fillWidth: true
                                font.pixelSize: 11
                                placeholderText: "https://…"
                                text: view.controller.proxyBaseUrl
                                onAccepted: view.controller.saveProxyBaseUrl(text)
                            }
                            SmallButton {
                                objectName: "saveProxyBaseUrlButton"
                                text: "Save"
                                onClicked: view.controller.saveProxyBaseUrl(baseUrl.text)
                            }
                        }
                        Note {
                            objectName: "proxyStatus"
                            visible: text !== ""
                            text: view.controller.proxyStatus
                            color: view.controller.proxyStatusIsError ? view.warning : view.tertiary
                        }
                        RowLayout {
                            width: parent.width
                            TextField {
                                id: token
                                objectName: "tokenField"
                                Layout.fillWidth: true
                                font.pixelSize: 11
                                echoMode: TextInput.Password
                                placeholderText: "API token (kept in your keyring)"
                                onAccepted: saveToken.clicked()
                            }
                            SmallButton {
                                id: saveToken
                                objectName: "saveTokenButton"
                                text: "Save"
                                onClicked: {
                                    view.controller.saveToken(token.text)
                                    token.clear() // write-only: a stored token is never shown
                                }
                            }
                            SmallButton {
                                text: "Remove"
                                fill: Qt.rgba(view.primary.r, view.primary.g, view.primary.b, 0.08)
                                textColor: view.primary
                                onClicked: view.controller.removeToken()
                            }
                        }
                        Note {
                            objectName: "tokenStatus"
                            visible: text !== ""
                            text: view.controller.tokenStatus
                            color: view.controller.tokenStatusIsError ? view.warning : view.tertiary
                        }
                    }
                }
            }

            VocabularyView {
                appState: view.appState
                controller: view.controller
            }
        }

        // Footer
        Row {
            Layout.alignment: Qt.AlignHCenter
            Layout.bottomMargin: 14
            Layout.topMargin: 6
            spacing: 4
            Label { text: "v" + view.controller.version; font.pixelSize: 9; color: view.tertiary }
            Label {
                visible: checkUpdates.visible
                text: "·"
                font.pixelSize: 9
                color: view.tertiary
            }
            Label {
                id: checkUpdates
                visible: view.controller.canCheckForUpdates
                text: "Check for Updates"
                font.pixelSize: 9
                color: view.tertiary
                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: view.controller.checkForUpdates()
                }
            }
        }
    }

    Dialog {
        id: deleteConfirm
        objectName: "deleteConfirm"
        anchors.centerIn: parent
        width: parent.width - 60
        modal: true
        title: "Delete speech model?"
        contentItem: Label {
            wrapMode: Text.WordWrap
            font.pixelSize: 11
            text: "Quillo needs this model to transcribe. You’ll have to download it again to use the app."
        }
        footer: DialogButtonBox {
            Button {
                text: "Keep"
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
            Button {
                objectName: "confirmDeleteButton"
                text: "Delete"
                DialogButtonBox.buttonRole: DialogButtonBox.DestructiveRole
                onClicked: {
                    view.downloadService.deleteModel()
                    deleteConfirm.close()
                }
            }
        }
    }
}
