import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The personal vocabulary: how many of the 150 terms are used, a field to add one (a word or a
// phrase of several), import and export of the list as a text file, the list with a delete
// control on each row, and whether (and how hard) on-device recognition leans towards the terms.
// The rules (normalising, length, the limit, duplicates ignoring case) are AppState's; the files
// are the settings window controller's; this view only asks them.
Item {
    id: view
    required property QtObject appState
    property QtObject controller: null

    readonly property int maxTerms: 150
    readonly property var terms: appState.vocabulary

    SystemPalette { id: palette }
    readonly property color primary: palette.windowText
    readonly property color secondary: Qt.rgba(primary.r, primary.g, primary.b, 0.62)
    readonly property color tertiary: Qt.rgba(primary.r, primary.g, primary.b, 0.45)
    readonly property color warning: "#e8891c"

    // What the last add said when it added nothing; cleared as the user types on.
    property string notice: ""

    function addWord() {
        view.notice = view.appState.addWordProblem(field.text)
        if (view.notice === "" && view.appState.addWord(field.text))
            field.clear()
    }

    Column {
        x: 20
        width: view.width - 40
        spacing: 14

        SettingsCard {
            width: parent.width
            spacing: 10
            RowLayout {
                width: parent.width
                Label {
                    Layout.fillWidth: true
                    text: "Personal Vocabulary"
                    font.pixelSize: 12
                    font.weight: Font.Medium
                    color: view.primary
                }
                Label {
                    objectName: "vocabularyCounter"
                    text: view.terms.length + "/" + view.maxTerms
                    font.pixelSize: 10
                    font.weight: Font.Medium
                    color: view.tertiary
                }
            }
            RowLayout {
                width: parent.width
                spacing: 8
                TextField {
                    id: field
                    objectName: "newWordField"
                    Layout.fillWidth: true
                    font.pixelSize: 12
                    placeholderText: "Add word or phrase..."
                    onAccepted: view.addWord()
                    onTextEdited: view.notice = ""
                }
                Button {
                    id: addButton
                    objectName: "addWordButton"
                    enabled: field.text !== "" && view.terms.length < view.maxTerms
                    implicitWidth: 28
                    implicitHeight: 28
                    contentItem: Text {
                        text: "+"
                        font.pixelSize: 16
                        font.weight: Font.DemiBold
                        color: "white"
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                    }
                    background: Rectangle {
                        radius: 5
                        color: palette.highlight
                        opacity: addButton.enabled ? 1 : 0.5
                    }
                    onClicked: view.addWord()
                }
            }
            Label {
                objectName: "vocabularyNotice"
                visible: text !== ""
                width: parent.width
                wrapMode: Text.WordWrap
                text: view.notice
                font.pixelSize: 10
                color: view.warning
            }
            Label {
                width: parent.width
                wrapMode: Text.WordWrap
                text: view.terms.length >= view.maxTerms
                      ? "The vocabulary is full (150 terms). Remove a term to add another."
                      : "Words and phrases added here improve transcription accuracy. Import a text file with one term a line."
                font.pixelSize: 10
                color: view.tertiary
            }
            RowLayout {
                visible: view.controller !== null
                width: parent.width
                spacing: 8
                Button {
                    objectName: "importVocabularyButton"
                    text: "Import\u2026"
                    font.pixelSize: 11
                    enabled: view.terms.length < view.maxTerms
                    onClicked: view.controller.chooseVocabularyImport()
                }
                Button {
                    objectName: "exportVocabularyButton"
                    text: "Export\u2026"
                    font.pixelSize: 11
                    enabled: view.terms.length > 0
                    onClicked: view.controller.chooseVocabularyExport()
                }
                Item { Layout.fillWidth: true }
            }
            Label {
                objectName: "vocabularyFileStatus"
                visible: text !== ""
                width: parent.width
                wrapMode: Text.WordWrap
                text: view.controller ? view.controller.vocabularyFileStatus : ""
                font.pixelSize: 10
                color: view.controller && view.controller.vocabularyFileStatusIsError
                       ? view.warning : view.secondary
            }
        }

        SettingsCard {
            objectName: "emptyVocabulary"
            visible: view.terms.length === 0
            width: parent.width
            Column {
                width: parent.width
                topPadding: 20
                bottomPadding: 20
                spacing: 12
                BookIcon {
                    objectName: "emptyVocabularyIcon"
                    anchors.horizontalCenter: parent.horizontalCenter
                    size: 28
                    color: view.primary
                    opacity: 0.5
                }
                Label {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "No vocabulary yet"
                    font.pixelSize: 13
                    font.weight: Font.Medium
                    color: view.secondary
                }
                Label {
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: "Add technical terms, names, or jargon\nto improve transcription accuracy"
                    font.pixelSize: 11
                    color: view.tertiary
                }
            }
        }

        SettingsCard {
            objectName: "wordList"
            visible: view.terms.length > 0
            width: parent.width
            ListView {
                id: list
                width: parent.width
                height: Math.min(contentHeight, 220)
                clip: true
                spacing: 4
                model: view.terms
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar {}
                delegate: Rectangle {
                    id: row
                    required property string modelData
                    required property int index
                    width: list.width
                    height: word.implicitHeight + 12
                    radius: 6
                    color: Qt.rgba(view.primary.r, view.primary.g, view.primary.b, hover.hovered ? 0.04 : 0.02)
                    HoverHandler { id: hover }
                    Label {
                        id: word
                        anchors.left: parent.left
                        anchors.leftMargin: 10
                        anchors.right: remove.left
                        anchors.verticalCenter: parent.verticalCenter
                        text: row.modelData
                        elide: Text.ElideRight
                        font.pixelSize: 12
                        color: view.primary
                    }
                    Label {
                        id: remove
                        objectName: "removeWord" + row.index
                        anchors.right: parent.right
                        anchors.rightMargin: 10
                        anchors.verticalCenter: parent.verticalCenter
                        text: "✕"
                        font.pixelSize: 10
                        font.weight: Font.DemiBold
                        color: view.primary
                        opacity: hover.hovered ? 1 : 0.25
                        MouseArea {
                            anchors.fill: parent
                            anchors.margins: -6
                            onClicked: view.appState.removeWord(row.index)
                        }
                    }
                }
            }
        }

        SettingsCard {
            objectName: "boostCard"
            width: parent.width
            spacing: 8
            // A user's choice replaces the controls' bindings; the stored values stay the truth.
            Connections {
                target: view.appState
                function onBoostVocabularyChanged() { boostSwitch.checked = view.appState.boostVocabulary }
                function onVocabularyBoostStrengthChanged() {
                    strength.currentIndex = strength.indexOfValue(view.appState.vocabularyBoostStrength)
                }
            }
            RowLayout {
                width: parent.width
                Label {
                    Layout.fillWidth: true
                    text: "Boost my words in on-device recognition"
                    wrapMode: Text.WordWrap
                    font.pixelSize: 12
                    font.weight: Font.Medium
                    color: view.primary
                }
                Switch {
                    id: boostSwitch
                    objectName: "boostSwitch"
                    checked: view.appState.boostVocabulary
                    onToggled: view.appState.boostVocabulary = checked
                }
            }
            RowLayout {
                width: parent.width
                enabled: view.appState.boostVocabulary
                spacing: 8
                Label {
                    text: "Strength"
                    font.pixelSize: 11
                    color: view.secondary
                }
                ComboBox {
                    id: strength
                    objectName: "boostStrength"
                    Layout.fillWidth: true
                    textRole: "text"
                    valueRole: "value"
                    model: [
                        { value: "light", text: "Light" },
                        { value: "medium", text: "Medium" },
                        { value: "strong", text: "Strong" }
                    ]
                    Component.onCompleted: currentIndex = indexOfValue(view.appState.vocabularyBoostStrength)
                    onActivated: view.appState.vocabularyBoostStrength = currentValue
                }
            }
            Label {
                width: parent.width
                wrapMode: Text.WordWrap
                text: !view.appState.boostVocabulary
                      ? "On-device recognition hears your words like any others."
                      : view.appState.vocabularyBoostStrength === "strong"
                        ? "Your words win even when the audio only roughly matches them; other words may be misheard as one of them."
                        : view.appState.vocabularyBoostStrength === "light"
                          ? "Your words win only when the audio nearly matches them."
                          : "Your words win when the audio is close to them."
                font.pixelSize: 10
                color: view.tertiary
            }
            Label {
                objectName: "boostProblem"
                visible: text !== "" && view.appState.boostVocabulary
                width: parent.width
                wrapMode: Text.WordWrap
                text: view.appState.vocabularyBoostProblem
                font.pixelSize: 10
                color: view.warning
            }
        }
    }
}
