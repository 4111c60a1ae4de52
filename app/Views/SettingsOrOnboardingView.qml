import QtQuick
import QtQuick.Window

// The window "settings": the model onboarding until the user has finished it, then the settings.
Window {
    id: window
    required property QtObject controller
    required property QtObject appState
    required property QtObject downloadService

    // Qt adds " — Quillo" to a title that does not end with the application's name.
    title: window.controller.showOnboarding ? "Welcome to Quillo" : "Settings"
    width: 380
    height: 620
    minimumWidth: 380
    maximumWidth: 380
    minimumHeight: 620
    maximumHeight: 620

    SystemPalette { id: palette }
    color: palette.window

    Loader {
        id: content
        objectName: "content"
        anchors.fill: parent
        sourceComponent: window.controller.showOnboarding ? onboarding : settings
    }

    Component {
        id: onboarding
        ModelOnboardingView {
            objectName: "onboardingView"
            controller: window.controller
            appState: window.appState
            downloadService: window.downloadService
        }
    }

    Component {
        id: settings
        SettingsView {
            objectName: "settingsView"
            controller: window.controller
            appState: window.appState
            downloadService: window.downloadService
        }
    }
}
