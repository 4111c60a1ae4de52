#include "app/VessoApp.hpp"

#include "app/AppDelegate.hpp"
#include "app/Models/AppState.hpp"
#include "app/Models/NotificationCenter.hpp"
#include "app/NotchWindowController.hpp"
#include "app/OverlayWindowController.hpp"
#include "app/Platform/InstanceBus.hpp"
#include "app/Platform/TerminationSignals.hpp"
#include "app/Services/ModelPaths.hpp"
#include "app/Services/UpdaterService.hpp"
#include "app/SettingsWindowController.hpp"
#include "app/ToastWindowController.hpp"
#include "app/TrayController.hpp"

#include <QApplication>
#include <QCommandLineParser>
#include <QFile>
#include <QTimer>

#include <cstdio>

#ifndef QUILLO_VERSION
#define QUILLO_VERSION "0.0.0"
#endif

namespace quillo::app {

namespace {

void describeApplication() {
    QApplication::setOrganizationName(QStringLiteral("Quillo"));
    QApplication::setApplicationName(QStringLiteral("Quillo"));
    QApplication::setApplicationDisplayName(QStringLiteral("Quillo"));
    QApplication::setApplicationVersion(QStringLiteral(QUILLO_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("quillo"));
    // A tray application: closing the settings window must not end it.
    QApplication::setQuitOnLastWindowClosed(false);
}

// A dictation's outcome the user must see even when no tray shows the status line.
void toastOutcomes(AppDelegate& delegate) {
    // An error stays longer than a confirmation: it is read, not glanced at.
    constexpr double errorSeconds = 6.0;
    QObject::connect(&delegate, &AppDelegate::nothingHeard, &delegate, [] {
        ToastWindowController::shared().show(QStringLiteral("Nothing heard"), {},
                                             ToastWindowController::defaultDuration,
                                             ToastWindowController::Kind::Notice);
    });
    QObject::connect(&delegate, &AppDelegate::dictationFailed, &delegate,
                     [](const QString& description) {
                         ToastWindowController::shared().show(description, {}, errorSeconds,
                                                              ToastWindowController::Kind::Error);
                     });
}

void reportViewFailure(const char* view, const QString& error) {
    if (!error.isEmpty()) {
        std::fprintf(stderr, "quillo: the %s cannot be shown: %s\n", view, qPrintable(error));
    }
}

int forwardToggle() {
    QString error;
    if (!InstanceBus::requestToggle(&error)) {
        std::fprintf(stderr, "quillo: could not reach the running Quillo: %s\n", qPrintable(error));
        return 1;
    }
    return 0;
}

} // namespace

int VessoApp::run(int argc, char** argv) {
    QApplication application(argc, argv);
    describeApplication();

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Push-to-talk dictation for the desktop."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption toggle(
        QStringLiteral("toggle"),
        QStringLiteral("Start or stop a hands-free dictation in the running Quillo."));
    parser.addOption(toggle);
    parser.process(application);

    InstanceBus bus;
    const auto claim = bus.claim();
    if (claim == InstanceBus::Claim::AlreadyRunning) {
        if (parser.isSet(toggle)) {
            return forwardToggle();
        }
        std::fputs("Quillo is already running.\n", stderr);
        return 0;
    }
    if (claim == InstanceBus::Claim::NoBus) {
        std::fputs("quillo: no D-Bus session bus; --toggle and the single-instance check are "
                   "unavailable.\n",
                   stderr);
    }

    auto& appState = AppState::shared();
    const auto modelInstalled = [] { return QFile::exists(ModelPaths::parakeetV3()); };

    OverlayWindowController overlay(appState);
    NotchWindowController notch(appState);
    reportViewFailure("recording indicator", overlay.loadError());
    reportViewFailure("band at the top edge", notch.loadError());
    reportViewFailure("toast", ToastWindowController::shared().loadError());
    AppDelegate::Collaborators parts;
    parts.overlayController = &overlay;
    parts.notchController = &notch;
    AppDelegate delegate(parts, DictationTimings{});
    toastOutcomes(delegate);
    TrayController tray(appState, UpdaterService::shared());
    SettingsWindowController settings(appState, modelInstalled);

    auto& notifications = NotificationCenter::shared();
    QObject::connect(&tray, &TrayController::settingsRequested, &settings,
                     &SettingsWindowController::show);
    QObject::connect(&tray, &TrayController::quitRequested, &application, &QApplication::quit);
    QObject::connect(&notifications, &NotificationCenter::openSettingsForOnboarding, &settings,
                     &SettingsWindowController::show);
    QObject::connect(&settings, &SettingsWindowController::onboardingCompleted, &notifications,
                     &NotificationCenter::onboardingComplete);
    QObject::connect(&notifications, &NotificationCenter::onboardingComplete, &delegate,
                     &AppDelegate::setupHotkeyIfNeeded);
    QObject::connect(&bus, &InstanceBus::toggleRequested, &delegate,
                     &AppDelegate::toggleLockedDictation);
    TerminationSignals termination;
    QObject::connect(&termination, &TerminationSignals::terminationRequested, &application,
                     &QApplication::quit);
    QObject::connect(&application, &QApplication::aboutToQuit, &delegate,
                     &AppDelegate::applicationWillTerminate);

    delegate.applicationDidFinishLaunching();
    if (parser.isSet(toggle)) {
        // Started by the shortcut itself: begin the dictation it asked for once we are up.
        QTimer::singleShot(0, &delegate, &AppDelegate::toggleLockedDictation);
    }
    return application.exec();
}

} // namespace quillo::app
